/*
 * Lets the shell run without real windows, alerts, a browser or a network. Screens, the window and
 * the coordinator append short texts to lists that the test owns, and fakes given the same list
 * show the order of calls across them. Callbacks for alerts, speed tests and cancels are stored
 * until the test runs them. The lists are held by plain pointer, so they must outlive the fakes.
 */
#pragma once
// Fakes of the application shell's seams: they record what the shell asked of them, and the
// test answers alerts and completes speed tests and cancels when it chooses.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Data/Project.h"
#include "Shell/AppSeams.h"

namespace korvel::testing {

class FakeAlerts : public AlertPresenter {
public:
    // An empty answer marks an alert that has been answered; the entry itself stays, so shown
    // remains the full history.
    struct Shown {
        AlertSpec alert;
        std::function<void(int)> answer;
    };
    void runAlert(const AlertSpec& alert, std::function<void(int)> answered) override {
        shown.push_back({alert, std::move(answered)});
    }
    // Answers the oldest alert not yet answered with the button of that title.
    void answer(const std::string& button) {
        for (auto& s : shown) {
            if (!s.answer) continue;
            // A title that matches no button reaches the callback as -1.
            int index = -1;
            for (size_t i = 0; i < s.alert.buttons.size(); ++i)
                if (s.alert.buttons[i] == button) index = int(i);
            // The callback is taken out and cleared before it runs. It may raise another alert,
            // which grows shown and can move its elements, so s must not be used after the call.
            // The explicit null is needed because a moved-from std::function need not be empty.
            auto f = std::move(s.answer);
            s.answer = nullptr;
            f(index);
            return;
        }
        // An answer with no alert waiting stops the test here instead of passing unnoticed.
        throw std::logic_error("no alert is waiting for an answer");
    }
    size_t waiting() const {
        size_t n = 0;
        for (auto& s : shown) n += s.answer ? 1 : 0;
        return n;
    }
    std::vector<Shown> shown;
};

// Records each call as its name, a dot and the method, for example "review.viewActive" for a
// screen named "review".
class FakeScreen : public ProjectReceiver {
public:
    FakeScreen(std::string name, std::vector<std::string>* events) : name_(std::move(name)), events_(events) {}
    void setProject(std::shared_ptr<Project> project) override {
        project_ = std::move(project);
        events_->push_back(name_ + ".setProject");
    }
    std::shared_ptr<Project> project() const override { return project_; }
    void viewActive() override { events_->push_back(name_ + ".viewActive"); }
    void viewInactive() override { events_->push_back(name_ + ".viewInactive"); }
    std::string screenClassName() const override { return name_; }

private:
    std::string name_;
    std::vector<std::string>* events_;
    std::shared_ptr<Project> project_;
};

// Names the screen in each entry, so a test can check that the old one is detached before the new
// one is attached.
class FakeWindow : public WindowHost {
public:
    explicit FakeWindow(std::vector<std::string>* events) : events_(events) {}
    void detachScreen(ProjectReceiver& screen) override { events_->push_back("detach " + screen.screenClassName()); }
    void attachScreen(ProjectReceiver& screen) override { events_->push_back("attach " + screen.screenClassName()); }
    void clearUndoHistory() override { events_->push_back("clearUndo"); }

private:
    std::vector<std::string>* events_;
};

class FakeUrls : public UrlOpener {
public:
    bool openWebPage(const std::string& url) override {
        pages.push_back(url);
        // Always reports success, so callers take the path of a page that opened.
        return true;
    }
    bool revealFolder(const std::string& path) override {
        folders.push_back(path);
        return true;
    }
    std::vector<std::string> pages, folders;
};

class FakeSpeedTest : public SpeedTestRunner {
public:
    void performS3UploadSpeedTest(const std::any& request, Completion completion) override {
        // A request and its completion are added together, so the same index in both lists belongs
        // to one test run.
        requests.push_back(request);
        pending.push_back(std::move(completion));
    }
    std::vector<std::any> requests;
    std::vector<Completion> pending;
};

class FakeCoordinator : public PublishCoordinatorSeam {
public:
    explicit FakeCoordinator(std::vector<std::string>* steps) : steps_(steps) {}
    void createSharedInstance() override { steps_->push_back("publish coordinator"); }
    void whenCancelSettled(std::function<void()> done) override { settle.push_back(std::move(done)); }
    // Settles at once unless holdStops: then the stop waits in stopped.
    void stopForExit(std::function<void()> done) override {
        // Counted whether the stop is held or settles at once.
        ++stops;
        if (holdStops)
            stopped.push_back(std::move(done));
        else
            done();
    }
    std::vector<std::function<void()>> settle;
    bool holdStops = false;
    int stops = 0;
    std::vector<std::function<void()>> stopped;

private:
    std::vector<std::string>* steps_;
};

}  // namespace korvel::testing
