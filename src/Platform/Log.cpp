#include "Platform/Log.h"

#include "Platform/Mutex.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

namespace korvel {

struct Logger::Impl {
    Mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable_any written;
    std::deque<LogMessage> queue GUARDED_BY(mutex);
    uint64_t enqueued GUARDED_BY(mutex) = 0;
    uint64_t done GUARDED_BY(mutex) = 0;
    bool stop GUARDED_BY(mutex) = false;
    std::function<std::chrono::system_clock::time_point()> clock GUARDED_BY(mutex);
    Mutex sinksMutex;
    std::vector<std::shared_ptr<LogSink>> sinks GUARDED_BY(sinksMutex);
    std::thread writer;
    std::thread::id writerId;

    void run() {
        UniqueMutexLock lock(mutex);
        for (;;) {
            wake.wait(lock, [&]() REQUIRES(mutex) { return stop || !queue.empty(); });
            if (queue.empty() && stop) return;
            std::deque<LogMessage> batch;
            batch.swap(queue);
            lock.unlock();
            std::vector<std::shared_ptr<LogSink>> current;
            {
                MutexLock g(sinksMutex);
                current = sinks;
            }
            for (const auto& m : batch) {
                for (const auto& s : current) {
                    try {
                        s->write(m);
                    } catch (...) {
                        // A broken sink must not take the logger down with it.
                    }
                }
            }
            for (const auto& s : current) s->flush();
            lock.lock();
            done += batch.size();
            written.notify_all();
        }
    }
};

Logger& Logger::shared() {
    // Never destroyed: threads may log during static destruction.
    static Logger* logger = new Logger();
    return *logger;
}

Logger::Logger() : impl_(std::make_unique<Impl>()) {
    impl_->writer = std::thread([this] { impl_->run(); });
    impl_->writerId = impl_->writer.get_id();
    impl_->writer.detach();
    // The writer thread is detached and dies with the process: what it has not written
    // yet is written here, at exit() or the return from main.
    std::atexit([] { Logger::shared().flushAtExit(); });
}

void Logger::flushAtExit() {
    if (std::this_thread::get_id() == impl_->writerId) return;  // a sink ended the process
    UniqueMutexLock lock(impl_->mutex);
    uint64_t target = impl_->enqueued;
    // Bounded: a sink stuck on a dead disk must not keep the application from quitting.
    impl_->written.wait_for(lock, std::chrono::seconds(5),
                            [&]() REQUIRES(impl_->mutex) { return impl_->done >= target; });
}

Logger::~Logger() = default;

void Logger::addSink(std::shared_ptr<LogSink> sink) {
    flush();
    MutexLock g(impl_->sinksMutex);
    impl_->sinks.push_back(std::move(sink));
}

void Logger::removeSink(const std::shared_ptr<LogSink>& sink) {
    flush();
    MutexLock g(impl_->sinksMutex);
    impl_->sinks.erase(std::remove(impl_->sinks.begin(), impl_->sinks.end(), sink), impl_->sinks.end());
}

void Logger::removeAllSinks() {
    flush();
    MutexLock g(impl_->sinksMutex);
    impl_->sinks.clear();
}

void Logger::setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
    MutexLock g(impl_->mutex);
    impl_->clock = std::move(clock);
}

void Logger::log(int flag, std::string function, unsigned long line, std::string message) {
    UniqueMutexLock lock(impl_->mutex);
    LogMessage m;
    m.flag = flag;
    m.timestamp = impl_->clock ? impl_->clock() : std::chrono::system_clock::now();
    m.function = std::move(function);
    m.line = line;
    m.message = std::move(message);
    impl_->queue.push_back(std::move(m));
    uint64_t mine = ++impl_->enqueued;
    impl_->wake.notify_one();
    if (flag == LogFlagError) {
        impl_->written.wait(lock, [&]() REQUIRES(impl_->mutex) { return impl_->done >= mine; });
    }
}

void Logger::flush() {
    UniqueMutexLock lock(impl_->mutex);
    uint64_t target = impl_->enqueued;
    impl_->written.wait(lock, [&]() REQUIRES(impl_->mutex) { return impl_->done >= target; });
}

std::string logFunctionName(const char* pretty) {
    std::string s(pretty ? pretty : "");
    // clang writes "(anonymous namespace)" and "(anonymous class)" where g++ writes
    // "{anonymous}" and "<lambda()>": fold them, so the first '(' starts the parameters.
    for (const char* anon : {"(anonymous namespace)", "(anonymous class)"}) {
        for (size_t at = s.find(anon); at != std::string::npos; at = s.find(anon, at))
            s.replace(at, std::strlen(anon), "{anonymous}");
    }
    // Cut the parameter list: the first '(' that is not part of "operator()" or a lambda marker.
    size_t paren = s.find('(');
    if (paren != std::string::npos && s.compare(paren, 2, "()") == 0 && paren >= 8 &&
        s.compare(paren - 8, 8, "operator") == 0)
        paren = s.find('(', paren + 2);
    std::string head = s.substr(0, paren);
    // Drop the return type: the qualified name is the last blank-free token (templates aside).
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (c == ' ' && depth == 0)
            start = i + 1;
    }
    std::string qualified = head.substr(start);
    // Strip template arguments for readability.
    std::string plain;
    depth = 0;
    for (char c : qualified) {
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (depth == 0)
            plain += c;
    }
    size_t sep = plain.rfind("::");
    std::string cls, fn;
    if (sep == std::string::npos) {
        cls = "Global";
        fn = plain;
    } else {
        fn = plain.substr(sep + 2);
        std::string scope = plain.substr(0, sep);
        size_t sep2 = scope.rfind("::");
        cls = sep2 == std::string::npos ? scope : scope.substr(sep2 + 2);
        // Lambdas report "{lambda...}" pieces; keep the enclosing name.
    }
    if (fn.empty()) fn = "unknown";
    // The compiler writes a static member function as "static <type> Class::name(...)": a
    // class-level operation, marked with a plus sign.
    bool classLevel = s.compare(0, 7, "static ") == 0;
    return (classLevel ? "+[" : "-[") + cls + " " + fn + ":]";
}

}  // namespace korvel
