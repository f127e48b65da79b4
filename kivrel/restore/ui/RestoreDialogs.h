#pragma once
// The modal dialogs about one restore that the progress panel and the wizard show when a restore needs a
// decision: a message naming the restore (RestoreDialog), the failed files with a retry, the outcome of
// the system-state phase, the account's password, and a private key typed in or imported from a key file.
// Each show function makes the dialog, runs it modally and returns its result; the dialog's window owns
// the object. UI thread only.

#include <memory>
#include <string>
#include <vector>

#include "kivrel/restore/ui/BrandedDialog.h"
// The key fields (1063, 1065) are the wizard's key page's: one imported-file flag, one way to apply a key.
#include "kivrel/restore/ui/KeyEntry.h"

class CopyableListBox;

namespace Ulvo {

class EnvironmentModel;
class RestoreModel;


class RestoreDialog : public BrandedDialog {
public:
    // A message by string id (0: none) or a ready text; "%s" in it becomes the restore's display name.
    RestoreDialog(std::shared_ptr<EnvironmentModel> environment, std::shared_ptr<RestoreModel> restore,
                  std::wstring messageText, int messageId)
        : m_environment(std::move(environment)), m_restore(std::move(restore)), m_messageText(std::move(messageText)),
          m_messageId(messageId) {}

    void onInitDialog(HWND dialog) override;

protected:
    std::shared_ptr<EnvironmentModel> m_environment;
    std::shared_ptr<RestoreModel> m_restore;
    std::wstring m_messageText;
    int m_messageId;
};

// The restore's failed files by server path; Retry requeues them and starts again with fresh statistics.
class SummaryErrorDialog : public RestoreDialog {
public:
    SummaryErrorDialog(std::shared_ptr<EnvironmentModel> environment, std::shared_ptr<RestoreModel> restore)
        : RestoreDialog(std::move(environment), std::move(restore), std::wstring(), 135) {}
    ~SummaryErrorDialog() override;
    void onInitDialog(HWND dialog) override;
    INT_PTR onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CopyableListBox* m_list = nullptr;
};

// One line per shadow-copy component with its result and flags, then the final status.
class VSSRestoreSummaryDialog : public RestoreDialog {
public:
    VSSRestoreSummaryDialog(std::shared_ptr<EnvironmentModel> environment, std::shared_ptr<RestoreModel> restore,
                            bool summary)
        : RestoreDialog(std::move(environment), std::move(restore), std::wstring(), summary ? 303 : 304) {}
    ~VSSRestoreSummaryDialog() override;
    void onInitDialog(HWND dialog) override;
    INT_PTR onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CopyableListBox* m_list = nullptr;
};

class ErrorPasswordDialog : public RestoreDialog {
public:
    ErrorPasswordDialog(std::shared_ptr<EnvironmentModel> environment, std::shared_ptr<RestoreModel> restore)
        : RestoreDialog(std::move(environment), std::move(restore), std::wstring(), 0) {}
    void onInitDialog(HWND dialog) override;
    INT_PTR onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;
};

// The files that failed for want of the private key, and the key to retry them with.
class PrivateKeySummaryErrorDialog : public RestoreDialog {
public:
    PrivateKeySummaryErrorDialog(std::shared_ptr<EnvironmentModel> environment, std::shared_ptr<RestoreModel> restore)
        : RestoreDialog(std::move(environment), std::move(restore), std::wstring(), 134) {}
    ~PrivateKeySummaryErrorDialog() override;
    void onInitDialog(HWND dialog) override;
    INT_PTR onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CopyableListBox* m_list = nullptr;
};

class ErrorKeyDialog : public RestoreDialog {
public:
    ErrorKeyDialog(std::shared_ptr<EnvironmentModel> environment, std::shared_ptr<RestoreModel> restore)
        : RestoreDialog(std::move(environment), std::move(restore), std::wstring(), 136) {}
    void onInitDialog(HWND dialog) override;
    INT_PTR onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;
};

// 1 for OK (Yes), 2 for Cancel (No).
INT_PTR showRestoreDialog(const std::shared_ptr<EnvironmentModel>& environment,
                          const std::shared_ptr<RestoreModel>& restore, int messageId, HWND parent, bool yesNo);
INT_PTR showRestoreMessageDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                 const std::shared_ptr<RestoreModel>& restore, const std::wstring& message,
                                 HWND parent);
INT_PTR showSummaryErrorDialog(const std::shared_ptr<EnvironmentModel>& environment,
                               const std::shared_ptr<RestoreModel>& restore, HWND parent);
INT_PTR showVssRestoreSummaryDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                    const std::shared_ptr<RestoreModel>& restore, HWND parent, bool summary);
INT_PTR showErrorPasswordDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                const std::shared_ptr<RestoreModel>& restore, HWND parent);
// 0 without showing anything when no failed file lacks the private key.
INT_PTR showPrivateKeySummaryErrorDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                         const std::shared_ptr<RestoreModel>& restore, HWND parent);
INT_PTR showErrorKeyDialog(const std::shared_ptr<EnvironmentModel>& environment,
                           const std::shared_ptr<RestoreModel>& restore, HWND parent);

// The lines of the system-state summary: each component and its flags, then the final status.
std::vector<std::wstring> vssSummaryLines(RestoreModel& restore);

// The format with each "%s" replaced by the next argument, at most 4,095 characters.
std::wstring formatMessage(const std::wstring& format, std::initializer_list<std::wstring> arguments);

}  // namespace Ulvo
