// The dialogs on a display: GTK's file chooser, run modally on the thread that shows the windows.
#include <gtk/gtk.h>

#include "platform/comdlg32/comdlg32.h"
#include "platform/path.h"
#include "platform/user32/internal.h"

namespace {

std::string utf8(const std::wstring& text) {
    std::string out;
    return Platform::narrowPath(text, out) ? out : std::string();
}

void addFilters(GtkFileChooser* chooser, const Platform::FileDialogRequest& request) {
    for (size_t i = 0; i < request.filters.size(); ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, utf8(request.filters[i].first).c_str());
        std::string patterns = utf8(request.filters[i].second);
        for (size_t start = 0; start <= patterns.size();) {
            size_t end = patterns.find(';', start);
            std::string pattern = patterns.substr(start, end - start);
            // "*.*" means every file, names without a dot too.
            gtk_file_filter_add_pattern(filter, pattern == "*.*" ? "*" : pattern.c_str());
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        gtk_file_chooser_add_filter(chooser, filter);
        if (i == request.filterIndex)
            gtk_file_chooser_set_filter(chooser, filter);
    }
}

}  // namespace

namespace Platform {

std::optional<std::vector<std::string>> gtkFileChooser(const FileDialogRequest& request) {
    if (!User32::threadDisplay())
        return std::nullopt;
    GtkFileChooserAction action =
        request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(utf8(request.title).c_str(), nullptr, action, "キャンセル",
                                                    GTK_RESPONSE_CANCEL, request.folders ? "選択" : "開く",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    auto chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    addFilters(chooser, request);
    std::string folder, initial;
    // Without a folder of the caller's the chooser starts in the home folder, as the Windows dialogs start
    // in a folder: GTK's own start, the recent files, takes no typed path for a folder.
    if (request.initialFolder.empty() || !nativePath(request.initialFolder.c_str(), folder))
        folder = g_get_home_dir();
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // An open dialog can start on a file it can find; a bare name has nothing to show.
    if (!request.initialName.empty() && nativePath(request.initialName.c_str(), initial) && initial[0] == '/')
        gtk_file_chooser_set_filename(chooser, initial.c_str());
    std::optional<std::vector<std::string>> answer;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        answer.emplace();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* f = files; f; f = f->next) {
            answer->emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    gtk_widget_destroy(dialog);
    return answer;
}

}  // namespace Platform
