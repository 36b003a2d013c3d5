/*
 * Parses score text and runs one reusable sheet. displaySheet stores the game's link and ids,
 * settles the layout and opens the view; saving and the stats link later read those stored values.
 * Saving reaches endSheet through the service's reply and dismissing reaches it at once, so both
 * close the view with the same return code.
 */
#include "Shell/ScoreSheet.h"

#include <cctype>
#include <climits>

#include "Platform/Log.h"
#include "Shell/SupportPages.h"
#include "Utils/KorvelClient.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {
void logWorkflowEvent(const char* event) { KLOG_INFO("{}", logWorkflow(event, Dict{})); }
}  // namespace

long integerValueOf(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int digit = text[i] - '0';
        // Negative input is built up below zero because LONG_MIN has no positive counterpart:
        // "-12x" goes 0, -1, -12 and stops at the x.
        if (negative) {
            // Tested before multiplying, since signed overflow is undefined behaviour.
            if (value < (LONG_MIN + digit) / 10) return LONG_MIN;
            value = value * 10 - digit;
        } else {
            if (value > (LONG_MAX - digit) / 10) return LONG_MAX;
            value = value * 10 + digit;
        }
    }
    return value;
}

std::shared_ptr<ScoreSheet> ScoreSheet::make(std::shared_ptr<ScoreSheetView> view, UrlOpener* urls) {
    return std::shared_ptr<ScoreSheet>(new ScoreSheet(std::move(view), urls));
}

void ScoreSheet::displaySheet(const std::optional<std::string>& statsUrl, const std::optional<std::string>& gameId,
                              const std::optional<std::string>& sportId) {
    logWorkflowEvent("Display stats sheet");
    statsUrl_ = statsUrl;
    gameId_ = gameId;
    sportId_ = sportId;
    if (statsUrl && !statsUrl->empty()) layout_.hideStatsFields = false;
    // An absent sport id also differs from "1", so it hides this part too.
    if (sportId != std::optional<std::string>("1")) layout_.hideStatsAndDataFields = true;
    if (layout_.hideStatsFields) {
        layout_.shortenPriority = 900;
        layout_.shortenConstant = 155;
    }
    // Runs second so that its 105 replaces the 155 when both parts are hidden.
    if (layout_.hideStatsAndDataFields) {
        layout_.shortenPriority = 900;
        layout_.shortenConstant = 105;
    }
    view_->beginSheet(layout_);
}

void ScoreSheet::saveStats() {
    if (saving_) return;  // one request per showing; the sheet ends with its reply
    saving_ = true;
    std::weak_ptr<ScoreSheet> weak = weak_from_this();
    // Success and failure share this closure; clearing saving_ before the sheet ends lets a later
    // showing save again.
    auto end = [weak] {
        if (auto self = weak.lock()) {
            self->saving_ = false;
            self->endSheet();
        }
    };
    KorvelClient::sharedInstance()->putScore(gameId_, integerValueOf(view_->ownScoreText()),
                                             integerValueOf(view_->opponentScoreText()), end,
                                             [end](const Error&) { end(); });
}

void ScoreSheet::dismissSheet() { endSheet(); }

void ScoreSheet::endSheet() {
    view_->endSheet(kReturnCode);
    logWorkflowEvent("Hide stats sheet");
}

void ScoreSheet::openKorvelLink() {
    if (urls_ && statsUrl_) urls_->openWebPage(*statsUrl_);
}

void ScoreSheet::openTagAGameLink() {
    if (urls_) urls_->openWebPage(SupportPages::tagAGamePage());
}

}  // namespace korvel
