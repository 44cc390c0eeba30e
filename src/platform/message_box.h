#pragma once
#include <functional>
#include <string_view>

namespace quilo {

// Message box styles, the low bits that choose the buttons and the icon.
enum MessageBoxStyle : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbAbortRetryIgnore = 0x2,
    kMbYesNoCancel = 0x3,
    kMbYesNo = 0x4,
    kMbRetryCancel = 0x5,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbSystemModal = 0x1000,
    kMbTaskModal = 0x2000,
};

enum MessageBoxButton : int { kIdOk = 1, kIdCancel = 2, kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5, kIdYes = 6, kIdNo = 7 };

// A headless process has no one to click: a box is written to standard error as
// "<caption>: <text>" and a question is answered with its safe default (Cancel
// or No, Ignore for Abort/Retry/Ignore). Tests may replace the presenter.
int PresentMessageBox(std::string_view text, std::string_view caption, unsigned style);
void SetMessageBoxPresenter(std::function<int(std::string_view, std::string_view, unsigned)> presenter);

}  // namespace quilo
