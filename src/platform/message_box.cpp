/*
 * Routes message boxes to a presenter installed by SetMessageBoxPresenter. When none is set, it
 * writes a line to standard error and returns a default answer chosen from the style's button
 * bits. The mutex guards only the presenter slot.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quilo {
namespace {

std::mutex g_boxMutex;
std::function<int(std::string_view, std::string_view, unsigned)> g_presenter;

int DefaultAnswer(unsigned style) {
    // Only the low four bits pick the buttons, so kMbYesNo | kMbIconQuestion (0x24) still gives
    // kIdNo.
    switch (style & 0xF) {
        case kMbOkCancel: return kIdCancel;
        case kMbAbortRetryIgnore: return kIdIgnore;
        case kMbYesNoCancel: return kIdCancel;
        case kMbYesNo: return kIdNo;
        case kMbRetryCancel: return kIdCancel;
        default: return kIdOk;
    }
}

}  // namespace

int PresentMessageBox(std::string_view text, std::string_view caption, unsigned style) {
    std::function<int(std::string_view, std::string_view, unsigned)> presenter;
    {
        std::lock_guard lock(g_boxMutex);
        // The presenter is copied so that it runs outside the lock and can itself call
        // SetMessageBoxPresenter.
        presenter = g_presenter;
    }
    if (presenter) return presenter(text, caption, style);
    std::string line = std::string(caption) + ": " + std::string(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::fprintf(stderr, "%s\n", line.c_str());
    return DefaultAnswer(style);
}

void SetMessageBoxPresenter(std::function<int(std::string_view, std::string_view, unsigned)> presenter) {
    std::lock_guard lock(g_boxMutex);
    g_presenter = std::move(presenter);
}

}  // namespace quilo
