#include "update/patchwindow.h"

#include <cstdio>

#include "config/gameconfig.h"
#include "platform/msgbox.h"

std::string ReasonLine(const platform::Error& reason) {
    std::string line = reason.Message();
    if (line.size() <= kReasonLineMax)
        return line;
    constexpr char kCut[] = "...";
    size_t from = line.size() - (kReasonLineMax - (sizeof kCut - 1));
    // Not inside a UTF-8 character: skip its continuation bytes.
    while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80)
        ++from;
    return kCut + line.substr(from);
}

bool IPatchWindow::OfferRetry(const std::string& text, const platform::Error& reason) {
    const int answer = MessageBox(text + "\n" + ReasonLine(reason), GameConfig.szCaption,
                                  platform::kMbSystemModal | kMbRetryClose);
    return answer == kIdRetry;
}

// A name from the server or an archive as a box shows it: control bytes (a NUL would
// cut the text, an escape sequence would reach orv-patch's terminal) become \xNN;
// every other byte stays, for the box to decode (a CP949 name's among them).
std::string ShownName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
