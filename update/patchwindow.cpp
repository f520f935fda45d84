/*
 * Shortens a failure's reason to a line that keeps its end, and offers a retry through the
 * window's own MessageBox.
 */
#include "update/patchwindow.h"

#include "config/gameconfig.h"
#include "platform/log.h"
#include "platform/msgbox.h"

std::string ReasonLine(const platform::Error& reason) {
    std::string line = reason.ForPlayer();
    if (line.size() <= kReasonLineMax)
        return line;
    constexpr char kCut[] = "...";
    // For 200 bytes, from is 200 - (160 - 3) = 43: 157 bytes and the dots make 160, and the skip
    // below only shortens that.
    size_t from = line.size() - (kReasonLineMax - (sizeof kCut - 1));
    // Not inside a UTF-8 character: skip its continuation bytes.
    while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80)
        ++from;
    return kCut + line.substr(from);
}

bool IPatchWindow::OfferRetry(const std::string& text, const platform::Error& reason) {
    platform::Log("offered to retry: %s / %s", text.c_str(), ReasonLine(reason).c_str());
    const int answer = MessageBox(text + "\n" + ReasonLine(reason), GameConfig.szCaption,
                                  platform::kMbSystemModal | kMbRetryClose);
    // Any other answer counts as declining.
    return answer == kIdRetry;
}
