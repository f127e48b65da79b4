#pragma once
// The progress view as the program shows it, headless: a main window, the progress controller on it, the
// messages of the test's thread pumped until a condition holds, and every modal dialog the view opens
// answered by a script of the test (by default Escape, ending it with 2), its message text recorded.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivrel/restore/controllers/RestoreProgress.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/ui/RestoreProgressDialog.h"
#include "kivrel/restore/ui/RestoreProgressList.h"
#include "kivrel/restore/ui/RestoreProgressPanel.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace ProgressView {

inline std::wstring textOf(HWND window, int id) {
    wchar_t text[1024] = L"";
    GetDlgItemTextW(window, id, text, 1024);
    return text;
}

inline bool visible(HWND window, int id) {
    return (GetWindowLongPtrW(GetDlgItem(window, id), GWL_STYLE) & WS_VISIBLE) != 0;
}

// A dialog the view showed: its template's message and what the script answered.
struct ShownDialog {
    std::wstring message;
    HWND window;
};

class Harness {
public:
    // Answers a modal dialog; the default ends it with 2 (Cancel, No).
    using Answer = std::function<void(HWND dialog)>;

    explicit Harness(std::shared_ptr<Ulvo::EnvironmentModel> environment) : environment(std::move(environment)) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = L"ProgressViewTestMain";
        RegisterClassExW(&windowClass);
        mainWindow = CreateWindowExW(0, L"ProgressViewTestMain", L"main", WS_OVERLAPPEDWINDOW, 0, 0, 600, 400,
                                     nullptr, nullptr, nullptr, nullptr);
        instance() = this;
        m_timer = SetTimer(nullptr, 0, 20, &Harness::onTimer);
        controller = std::make_unique<Ulvo::RestoreProgress>(this->environment, mainWindow);
    }
    ~Harness() {
        KillTimer(nullptr, m_timer);
        controller.reset();
        DestroyWindow(mainWindow);
        UnregisterClassW(L"ProgressViewTestMain", nullptr);
        instance() = nullptr;
    }

    Ulvo::RestoreProgressList& list() { return *controller->dialog()->list(); }
    Ulvo::RestoreProgressPanel* panel(size_t index = 0) {
        auto& panels = list().panels();
        if (index >= panels.size())
            return nullptr;
        return *std::next(panels.begin(), long(index));
    }

    // Pumps the thread's messages (timers, posted events, dialogs) until the condition holds.
    bool pumpUntil(const std::function<bool()>& condition, int seconds = 30) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void pump() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    // Clicks a button of the panel as the user does.
    void click(HWND window, int id) { SendMessageW(GetDlgItem(window, id), BM_CLICK, 0, 0); }

    std::shared_ptr<Ulvo::EnvironmentModel> environment;
    HWND mainWindow = nullptr;
    std::unique_ptr<Ulvo::RestoreProgress> controller;
    // Answers of the next dialogs, in order; the default after them.
    std::vector<Answer> answers;
    std::vector<ShownDialog> shown;

private:
    static Harness*& instance() {
        static Harness* current = nullptr;
        return current;
    }
    static void onTimer(HWND, UINT, UINT_PTR, DWORD) {
        Harness* self = instance();
        // The dialog on top: the active one (an error over a key dialog), else any.
        HWND dialog = GetActiveWindow();
        if (!dialog || dialog == self->mainWindow || !IsWindowEnabled(dialog))
            dialog = FindWindowW(L"#32770", nullptr);
        if (!self || !dialog || dialog == self->m_answered)
            return;
        self->m_answered = dialog;
        self->shown.push_back({textOf(dialog, 1059), dialog});
        if (self->answers.empty()) {
            EndDialog(dialog, 2);
            return;
        }
        Answer answer = std::move(self->answers.front());
        self->answers.erase(self->answers.begin());
        answer(dialog);
    }

    UINT_PTR m_timer = 0;
    HWND m_answered = nullptr;
};

}  // namespace ProgressView
