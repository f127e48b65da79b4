/*
 * The GTK display behind the window system. created() builds a Widgets record of GTK widgets for a
 * Window from its lowercased class name and style, changed() copies the window's rectangle, style,
 * font, text and control state into those widgets, and destroyed() releases them. Widget signals
 * turn user actions into the program's messages (BM_CLICK, EN_CHANGE, list selection,
 * WM_MOUSEWHEEL, WM_CLOSE). The thread_local syncing counter marks the stretches where the display
 * writes into widgets itself, so the signals those writes raise are ignored. PangoText draws DC
 * text, startDisplay sets GTK up once, and the functions at the end read back what the screen
 * shows.
 */
#include "platform/gtk/display.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>

#include "platform/comctl32/comctl32.h"
#include "platform/gdi32/gdi32.h"
#include "platform/unicode.h"
#include "platform/user32/controls.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"
#include "platform/user32/scroll.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

// Converts in two passes: the first call, with a null buffer, gives the UTF-8 byte count, and the
// second fills a string of exactly that size, so no terminator is stored. Empty text returns at
// once without calling the converter.
std::string utf8(const std::wstring& text) {
    if (text.empty())
        return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// With -1 as the length, the count includes the terminating null, so a count of 1 is an empty
// string and the result is trimmed by one after conversion. Example: "ab" counts 3, converts into
// 3 wide characters and is resized to 2. A null pointer or a count of 0 gives an empty string.
std::wstring wide(const char* text) {
    int size = text ? MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0) : 0;
    if (size <= 1)
        return std::wstring();
    std::wstring out(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.resize(size_t(size) - 1);
    return out;
}

// A Windows text with an "&" letter in GTK's form: "&&" is an ampersand, "&x" underlines x, and GTK's
// own "_" is doubled.
std::string mnemonicText(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An "&" is only special when a character follows it, so a trailing "&" is copied
        // unchanged by the last branch. Example: "&File_x" becomes "_File__x", and "a&&b" becomes
        // "a&b", the index skipping the second "&".
        if (text[i] == L'&' && i + 1 < text.size()) {
            out += text[i + 1] == L'&' ? L"&" : L"_";
            if (text[i + 1] == L'&')
                ++i;
        } else if (text[i] == L'_') {
            out += L"__";
        } else {
            out += text[i];
        }
    }
    return utf8(out);
}

// A SysLink text as Pango markup with a mnemonic: the text is escaped, its "&" letter becomes GTK's "_"
// letter, and each <a>...</a> becomes a link.
std::string linkMarkup(const std::wstring& text) {
    // The mnemonic conversion runs before the split; "<a>" and "</a>" hold no "&" or "_", so they
    // survive it unchanged. Each piece outside and inside the tags is escaped separately, so a "<"
    // typed in the text never becomes markup. Example: "See <a>help</a>" gives "See <a
    // href=\"#\">help</a>". An "<a>" without a later "</a>" is escaped as plain text with the rest
    // of the string.
    std::string plain = mnemonicText(text), out;
    size_t at = 0;
    while (at < plain.size()) {
        size_t open = plain.find("<a>", at);
        size_t close = open == std::string::npos ? std::string::npos : plain.find("</a>", open);
        if (close == std::string::npos) {
            gchar* escaped = g_markup_escape_text(plain.c_str() + at, gssize(plain.size() - at));
            out += escaped;
            g_free(escaped);
            break;
        }
        gchar* before = g_markup_escape_text(plain.c_str() + at, gssize(open - at));
        gchar* inside = g_markup_escape_text(plain.c_str() + open + 3, gssize(close - open - 3));
        out += before;
        out += "<a href=\"#\">";
        out += inside;
        out += "</a>";
        g_free(before);
        g_free(inside);
        // Skips the four characters of "</a>"; "open + 3" above likewise skips the three of "<a>".
        at = close + 4;
    }
    return out;
}

// The desktop's families for a font a template names: the Windows dialog fonts become a Japanese UI font
// (which has Latin letters too), any other face is asked for first.
std::string desktopFamilies(const std::wstring& face) {
    // The empty face is in the list, so a font made without a face name also gets the Japanese
    // list alone. Faces are compared lowercased, so "Tahoma" and "TAHOMA" both match. Example:
    // "Courier New" gives "Courier New,IPAPGothic,IPAGothic,Sans".
    static const wchar_t* const dialogFaces[] = {L"", L"ms shell dlg", L"ms shell dlg 2", L"microsoft sans serif",
                                                 L"tahoma", L"segoe ui", L"ms ui gothic", L"meiryo ui"};
    std::wstring lower = face;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
    const std::string japanese = "IPAPGothic,IPAGothic,Sans";
    for (const wchar_t* known : dialogFaces) {
        if (lower == known)
            return japanese;
    }
    return utf8(face) + "," + japanese;
}

// A GtkFixed that keeps every child at the size the program gave it, as Windows does: it asks for its own
// set size only, and gives each child exactly its set rectangle, whatever the child's text would want.
struct UlvoFixed {
    // G_DEFINE_TYPE needs the instance and class structs, each with its parent struct as the first
    // member.
    GtkFixed parent;
};
struct UlvoFixedClass {
    GtkFixedClass parentClass;
};
// Defines ulvo_fixed_get_type, which registers the type on its first call and runs
// ulvo_fixed_class_init and ulvo_fixed_init below.
G_DEFINE_TYPE(UlvoFixed, ulvo_fixed, GTK_TYPE_FIXED)

void askNothing(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 0; }

// Each visible child is placed at the allocation's origin plus the child's "x" and "y" properties,
// sized by its size request where one is set and by its preferred size only for a dimension left
// at -1. Hidden children are skipped.
void allocateExactly(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item; item = item->next) {
        GtkWidget* child = GTK_WIDGET(item->data);
        if (!gtk_widget_get_visible(child))
            continue;
        // -1 is what gtk_widget_get_size_request reports for a dimension with no request, which
        // selects the preferred size below.
        int x = 0, y = 0, width = -1, height = -1;
        gtk_container_child_get(GTK_CONTAINER(widget), child, "x", &x, "y", &y, nullptr);
        gtk_widget_get_size_request(child, &width, &height);
        GtkRequisition wanted;
        gtk_widget_get_preferred_size(child, &wanted, nullptr);  // GTK allocates only what it measured
        GtkAllocation place{allocation->x + x, allocation->y + y, width >= 0 ? width : wanted.width,
                            height >= 0 ? height : wanted.height};
        gtk_widget_size_allocate(child, &place);
        // A control draws inside its rectangle only: text that does not fit is cut off there, as on Windows.
        gtk_widget_set_clip(child, &place);
    }
    // Frees only the list that gtk_container_get_children returned; the children themselves stay
    // with the container.
    g_list_free(children);
    // Nothing of a child shows outside its window.
    gtk_widget_set_clip(widget, allocation);
}

// With both preferred sizes reported as zero, the fixed never grows to fit its children; its size
// comes only from the size requests that changed() sets.
void ulvo_fixed_class_init(UlvoFixedClass* type) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
    widget->get_preferred_width = askNothing;
    widget->get_preferred_height = askNothing;
    widget->size_allocate = allocateExactly;
}

void ulvo_fixed_init(UlvoFixed*) {}

// Returns a new, floating instance, taken over by the container it is added to or by the ref_sink
// in created().
GtkWidget* exactFixed() { return GTK_WIDGET(g_object_new(ulvo_fixed_get_type(), nullptr)); }

// The CSS class that gives a widget (and the widgets inside it) a font of that face and pixel height.
std::string fontClass(const std::wstring& face, LONG height) {
    // One class per face and height: each new pair gets the next numbered name and its own CSS
    // provider on the default screen, which stays installed. Example: the first request for
    // ("Tahoma", 12) gives "ulvo-font-0" with the rule .ulvo-font-0 { font-family: "IPAPGothic",
    // "IPAGothic", "Sans"; font-size: 12px; }, and later requests for that pair return the cached
    // name.
    static std::map<std::pair<std::wstring, LONG>, std::string> classes;
    auto key = std::make_pair(face, height);
    auto found = classes.find(key);
    if (found != classes.end())
        return found->second;
    std::string name = "ulvo-font-" + std::to_string(classes.size());
    std::string families, css;
    std::string list = desktopFamilies(face);
    // Splits the comma list and quotes each family; std::min turns the npos of the last search
    // into the list's end, which also ends the loop.
    for (size_t at = 0; at < list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        families += (families.empty() ? "\"" : ", \"") + list.substr(at, comma - at) + "\"";
        at = comma + 1;
    }
    css = "." + name + " { font-family: " + families + "; font-size: " + std::to_string(height) + "px; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider.
    g_object_unref(provider);
    classes.emplace(key, name);
    return name;
}

enum class Kind { TopLevel, Container, Label, Link, Picture, Separator, Frame, Push, Check, Radio, Entry, Text, List, Progress };

// The GTK side of one window, kept in Window::displayState and shared by every handler through
// widgetsOf.
struct Widgets {
    Kind kind = Kind::Container;
    GtkWidget* outer = nullptr;      // placed in the parent's container
    GtkWidget* main = nullptr;       // carries the text, value or focus
    GtkWidget* container = nullptr;  // holds the child windows: a GtkFixed, or a GtkLayout that clips them
    // The listbox's single-column store, rebuilt by showState; the tree view holds the reference.
    GtkListStore* rows = nullptr;
    GtkWidget* scrollBar = nullptr;  // the window's own vertical bar (WS_VSCROLL)
    void* font = nullptr;            // the font shown, as WM_SETFONT gave it
    std::string fontClass;
    void* icon = nullptr;            // the class icon shown in the title bar
    GtkWidget* radioOff = nullptr;   // a radio button's hidden partner
};

// Places a child in whichever container type the parent's container is.
void putChild(GtkWidget* container, GtkWidget* child, int x, int y) {
    if (GTK_IS_LAYOUT(container))
        gtk_layout_put(GTK_LAYOUT(container), child, x, y);
    else
        gtk_fixed_put(GTK_FIXED(container), child, x, y);
}

void moveChild(GtkWidget* container, GtkWidget* child, int x, int y) {
    if (GTK_IS_LAYOUT(container))
        gtk_layout_move(GTK_LAYOUT(container), child, x, y);
    else
        gtk_fixed_move(GTK_FIXED(container), child, x, y);
}

// Null before created() stores the record and after destroyed() resets it.
Widgets* widgetsOf(Window& window) { return static_cast<Widgets*>(window.displayState.get()); }

// Null for a handle that names no window, or a window without widgets.
Widgets* widgetsOf(HWND hwnd) {
    auto window = findWindow(hwnd);
    return window ? widgetsOf(*window) : nullptr;
}

// Set while the program's state is being copied into the widgets, so that the widgets' own signals
// are not taken for the user's doing.
thread_local int syncing = 0;

// Scoped counter rather than a flag, so guards can nest: the count only reaches zero when the
// outermost guard ends.
struct Syncing {
    Syncing() { ++syncing; }
    ~Syncing() { --syncing; }
};

// Every signal in this file is connected with the window's HWND as its user data.
HWND handleOf(gpointer data) { return static_cast<HWND>(data); }

// The style is read under the window's mutex.
DWORD styleOf(Window& window) {
    std::lock_guard<std::mutex> lock(window.mutex);
    return window.style;
}

// A toggle button raises "clicked" also when showState calls gtk_toggle_button_set_active, so only
// clicks outside syncing become BM_CLICK; without the check, showing a check state would click the
// button again.
void onClicked(GtkButton*, gpointer data) {
    if (!syncing)
        SendMessageW(handleOf(data), BM_CLICK, 0, 0);
}

// Writes the window's text directly and tells the parent with EN_CHANGE. Skipped while syncing, so
// the text showText puts into the widget is not echoed back as typing.
void storeTypedText(HWND hwnd, std::wstring text) {
    if (syncing)
        return;
    if (auto window = findWindow(hwnd)) {
        window->text = std::move(text);
        notifyParent(hwnd, EN_CHANGE);
    }
}

void onEntryChanged(GtkEditable* editable, gpointer data) {
    storeTypedText(handleOf(data), wide(gtk_entry_get_text(GTK_ENTRY(editable))));
}

// GtkTextBuffer ends lines with "\n" alone; each becomes "\r\n". Example: "a\nb" is stored as
// "a\r\nb". showText does the reverse when writing back.
void onBufferChanged(GtkTextBuffer* buffer, gpointer data) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::wstring typed = wide(text);
    g_free(text);
    // Lines end as the Windows edit control ends them.
    std::wstring windows;
    for (wchar_t c : typed)
        windows += c == L'\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
    storeTypedText(handleOf(data), windows);
}

// Return in an entry is the dialog's business (the default button), as it is for the Windows control.
void onActivate(GtkEntry*, gpointer data) { PostMessageW(handleOf(data), WM_KEYDOWN, VK_RETURN, 0); }

// Walks every row of the listbox, counted by LB_GETCOUNT, and pushes GTK's selection into it:
// multiple-selection styles get LB_SETSEL for each row (the flag in wParam, the index in lParam),
// single selection gets LB_SETCURSEL for the selected row. LBN_SELCHANGE follows only with
// LBS_NOTIFY. Ignored while syncing, because showState clears and refills the store under a guard.
void onSelectionChanged(GtkTreeSelection* selection, gpointer data) {
    if (syncing)
        return;
    HWND hwnd = handleOf(data);
    Widgets* w = widgetsOf(hwnd);
    if (!w)
        return;
    DWORD style = DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE));
    int count = int(SendMessageW(hwnd, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        GtkTreePath* path = gtk_tree_path_new_from_indices(i, -1);
        bool selected = gtk_tree_selection_path_is_selected(selection, path);
        gtk_tree_path_free(path);
        if (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) {
            SendMessageW(hwnd, LB_SETSEL, selected, i);
        } else if (selected) {
            SendMessageW(hwnd, LB_SETCURSEL, WPARAM(i), 0);
        }
    }
    if (style & LBS_NOTIFY)
        notifyParent(hwnd, LBN_SELCHANGE);
}

// A row's activation in the tree view reaches the parent as LBN_DBLCLK, only for a listbox with
// LBS_NOTIFY.
void onRowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer data) {
    if (GetWindowLongPtrW(handleOf(data), GWL_STYLE) & LBS_NOTIFY)
        notifyParent(handleOf(data), LBN_DBLCLK);
}

// A click on a link becomes WM_LBUTTONUP with zero coordinates; returning TRUE stops GTK from
// handling the "#" href itself.
gboolean onActivateLink(GtkLabel*, gchar*, gpointer data) {
    SendMessageW(handleOf(data), WM_LBUTTONUP, 0, 0);
    return TRUE;
}

// When GTK moves focus to a widget, the window system's focus follows. The guard keeps focused(),
// which SetFocus leads to, from grabbing GTK focus back. Returning FALSE lets GTK go on with its
// own focus handling.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    if (!syncing && GetFocus() != handleOf(data)) {
        Syncing guard;
        SetFocus(handleOf(data));
    }
    return FALSE;
}

// Pictures and owner-drawn controls paint themselves through WM_PAINT into the window's surface, which is
// then shown as it stands.
gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    HWND hwnd = handleOf(data);
    SendMessageW(hwnd, WM_PAINT, 0, 0);
    std::vector<uint32_t> pixels;
    int width, height;
    if (!Platform::windowPixels(hwnd, pixels, width, height))
        return FALSE;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                   CAIRO_FORMAT_RGB24, width, height, width * 4);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(surface);
    return TRUE;
}

// The wheel over a scrolled window or a list reaches it as WM_MOUSEWHEEL, a notch as WHEEL_DELTA.
gboolean onWheel(GtkWidget*, GdkEventScroll* event, gpointer data) {
    double notches = 0;
    if (event->direction == GDK_SCROLL_UP)
        notches = 1;
    else if (event->direction == GDK_SCROLL_DOWN)
        notches = -1;
    else if (event->direction == GDK_SCROLL_SMOOTH)
        notches = -event->delta_y;
    int delta = int(notches * WHEEL_DELTA);
    if (delta == 0)
        return FALSE;
    // The delta goes in the high word of wParam, the pointer's screen position in lParam, each cut
    // to 16 bits.
    SendMessageW(handleOf(data), WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(delta))),
                 MAKELPARAM(WORD(short(event->x_root)), WORD(short(event->y_root))));
    return TRUE;
}

// Moving the bar sets the window's scroll position; ignored while syncing, because
// gtk_adjustment_configure in showState also changes the value.
void onScrolled(GtkAdjustment* adjustment, gpointer data) {
    if (!syncing)
        Platform::userScrolls(handleOf(data), SB_VERT, int(gtk_adjustment_get_value(adjustment)));
}

// A click on a drawn list reaches it as the mouse message, at the point in its client area.
gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    UINT message = 0;
    if (event->button == 1)
        message = event->type == GDK_2BUTTON_PRESS ? WM_LBUTTONDBLCLK : event->type == GDK_BUTTON_PRESS ? WM_LBUTTONDOWN : 0;
    else if (event->button == 3 && event->type == GDK_BUTTON_PRESS)
        message = WM_RBUTTONDOWN;
    if (!message)
        return FALSE;
    SendMessageW(handleOf(data), message, 0, MAKELPARAM(WORD(short(event->x)), WORD(short(event->y))));
    return TRUE;
}

// The event mask is added so widgets like the drawing area receive scroll events at all.
void takeWheel(GtkWidget* widget, gpointer data) {
    gtk_widget_add_events(widget, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(widget, "scroll-event", G_CALLBACK(onWheel), data);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    SendMessageW(handleOf(data), WM_CLOSE, 0, 0);
    return TRUE;  // the program decides whether the window goes
}

// Only Escape is taken; it goes to the focused window when that is this top-level or inside it,
// otherwise to the top-level itself. Other keys return FALSE so GTK handles them as usual.
gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape)
        return FALSE;
    HWND focus = GetFocus();
    PostMessageW(focus && (focus == handleOf(data) || IsChild(handleOf(data), focus)) ? focus : handleOf(data),
                 WM_KEYDOWN, VK_ESCAPE, 0);
    return TRUE;
}

// Chooses the widgets from the class name, lowercased by created(), and the style; unknown classes
// without WS_VSCROLL become plain containers. Every signal carries the window's HWND as data.
Widgets makeChild(Window& window, const std::wstring& className, DWORD style) {
    Widgets w;
    gpointer data = window.handle;
    if (className == L"static") {
        DWORD type = style & SS_TYPEMASK;
        if (type == SS_BITMAP || type == SS_ICON) {
            w.kind = Kind::Picture;
            w.outer = gtk_drawing_area_new();
        } else if (type == SS_ETCHEDHORZ) {
            w.kind = Kind::Separator;
            w.outer = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        } else {
            w.kind = Kind::Label;
            w.outer = gtk_label_new(nullptr);
            // Right and centred statics align their text that way; every label keeps its text at
            // the top, as a Windows static does.
            gtk_label_set_xalign(GTK_LABEL(w.outer), type == SS_RIGHT ? 1.0f : type == SS_CENTER ? 0.5f : 0.0f);
            gtk_label_set_yalign(GTK_LABEL(w.outer), 0.0f);
            gtk_label_set_line_wrap(GTK_LABEL(w.outer), TRUE);
            // A word wider than the line is broken rather than left to run past the rectangle.
            gtk_label_set_line_wrap_mode(GTK_LABEL(w.outer), PANGO_WRAP_WORD_CHAR);
        }
    } else if (className == L"button") {
        DWORD type = style & BS_TYPEMASK;
        if (type == BS_GROUPBOX) {
            w.kind = Kind::Frame;
            w.outer = gtk_frame_new(nullptr);
        } else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
            w.kind = Kind::Check;
            w.outer = gtk_check_button_new();
        } else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
            // Each button is its own GTK group, with a partner never shown that is checked when the button
            // is not: the program's radio group decides which one is checked.
            w.kind = Kind::Radio;
            // The partner is never put in a container, so its floating reference is sunk here;
            // destroyed() drops it.
            w.radioOff = gtk_radio_button_new(nullptr);
            g_object_ref_sink(w.radioOff);
            w.outer = gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(w.radioOff));
        } else {
            w.kind = Kind::Push;
            w.outer = gtk_button_new();
        }
        if (w.kind != Kind::Frame)
            g_signal_connect(w.outer, "clicked", G_CALLBACK(onClicked), data);
    } else if (className == L"edit") {
        if (style & ES_MULTILINE) {
            w.kind = Kind::Text;
            w.outer = gtk_scrolled_window_new(nullptr, nullptr);
            w.main = gtk_text_view_new();
            gtk_container_add(GTK_CONTAINER(w.outer), w.main);
            g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.main)), "changed", G_CALLBACK(onBufferChanged),
                             data);
        } else {
            w.kind = Kind::Entry;
            w.outer = gtk_entry_new();
            gtk_entry_set_visibility(GTK_ENTRY(w.outer), !(style & ES_PASSWORD));
            gtk_entry_set_width_chars(GTK_ENTRY(w.outer), 1);
            g_signal_connect(w.outer, "changed", G_CALLBACK(onEntryChanged), data);
            g_signal_connect(w.outer, "activate", G_CALLBACK(onActivate), data);
        }
    } else if (className == L"listbox") {
        w.kind = Kind::List;
        w.outer = gtk_scrolled_window_new(nullptr, nullptr);
        w.rows = gtk_list_store_new(1, G_TYPE_STRING);
        w.main = gtk_tree_view_new_with_model(GTK_TREE_MODEL(w.rows));
        g_object_unref(w.rows);  // the view keeps it
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(w.main), FALSE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(w.main),
                                    gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text",
                                                                             0, nullptr));
        GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(w.main));
        // LBS_NOSEL wins over the multiple-selection styles; with neither, one row at a time.
        gtk_tree_selection_set_mode(selection, style & LBS_NOSEL ? GTK_SELECTION_NONE
                                               : style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL) ? GTK_SELECTION_MULTIPLE
                                                                                             : GTK_SELECTION_SINGLE);
        gtk_container_add(GTK_CONTAINER(w.outer), w.main);
        g_signal_connect(selection, "changed", G_CALLBACK(onSelectionChanged), data);
        g_signal_connect(w.main, "row-activated", G_CALLBACK(onRowActivated), data);
    } else if (className == L"msctls_progress32") {
        w.kind = Kind::Progress;
        w.outer = gtk_progress_bar_new();
    } else if (className == L"syslink") {
        w.kind = Kind::Link;
        w.outer = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(w.outer), 0.0f);
        g_signal_connect(w.outer, "activate-link", G_CALLBACK(onActivateLink), data);
    } else if (className == L"syslistview32") {
        w.kind = Kind::Picture;
        w.outer = gtk_drawing_area_new();
        takeWheel(w.outer, data);
        gtk_widget_add_events(w.outer, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(w.outer, "button-press-event", G_CALLBACK(onButtonPress), data);
    } else if (style & WS_VSCROLL) {
        // The children scroll inside a layout, which clips them, with the window's bar beside it.
        w.kind = Kind::Container;
        w.outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
        gtk_widget_set_hexpand(layout, TRUE);
        takeWheel(layout, data);
        // The layout clips the children; they sit in a container that keeps their sizes.
        w.container = exactFixed();
        gtk_layout_put(GTK_LAYOUT(layout), w.container, 0, 0);
        w.scrollBar = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, nullptr);
        g_signal_connect(gtk_range_get_adjustment(GTK_RANGE(w.scrollBar)), "value-changed", G_CALLBACK(onScrolled),
                         data);
        gtk_box_pack_start(GTK_BOX(w.outer), layout, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(w.outer), w.scrollBar, FALSE, FALSE, 0);
        gtk_widget_show(layout);
        gtk_widget_show(w.container);
    } else {
        w.kind = Kind::Container;
        w.outer = w.container = exactFixed();
    }
    // Single-widget kinds carry their text, value and focus on the outer widget itself.
    if (!w.main)
        w.main = w.outer;
    if (w.kind == Kind::Picture)
        g_signal_connect(w.outer, "draw", G_CALLBACK(onDraw), data);
    // A container is not shown here: show_all would also show its children whatever their
    // WS_VISIBLE. changed() sets each widget's visibility from its style.
    if (w.kind != Kind::Container)
        gtk_widget_show_all(w.outer);
    g_signal_connect(w.main, "focus-in-event", G_CALLBACK(onFocusIn), data);
    return w;
}

// A tooltip window is a popup whose text sits in a label at 4, 2 inside the fixed, marked Label so
// showText writes to that label. The window is resizable only with WS_THICKFRAME, and stays above
// its owner's GTK window when the owner has one.
Widgets makeTopLevel(Window& window, const std::wstring& className, DWORD style) {
    Widgets w;
    w.kind = Kind::TopLevel;
    bool tip = className == L"tooltips_class32";
    w.outer = gtk_window_new(tip ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    w.container = exactFixed();
    gtk_container_add(GTK_CONTAINER(w.outer), w.container);
    gtk_widget_show(w.container);
    w.main = w.outer;
    if (tip) {
        w.kind = Kind::Label;
        w.main = gtk_label_new(nullptr);
        putChild(w.container, w.main, 4, 2);
        gtk_widget_show(w.main);
    }
    gtk_window_set_resizable(GTK_WINDOW(w.outer), (style & WS_THICKFRAME) != 0);
    if (window.owner) {
        if (Widgets* owner = widgetsOf(window.owner))
            gtk_window_set_transient_for(GTK_WINDOW(w.outer), GTK_WINDOW(owner->outer));
    }
    g_signal_connect(w.outer, "delete-event", G_CALLBACK(onDelete), window.handle);
    g_signal_connect(w.outer, "key-press-event", G_CALLBACK(onKeyPress), window.handle);
    return w;
}

// Writes the window's text into whatever carries it for this kind; kinds without text are left
// alone.
void showText(Window& window, Widgets& w) {
    const std::wstring& text = window.text;
    switch (w.kind) {
    case Kind::TopLevel:
        gtk_window_set_title(GTK_WINDOW(w.outer), utf8(text).c_str());
        break;
    case Kind::Label:
        if (GetWindowLongPtrW(window.handle, GWL_STYLE) & SS_NOPREFIX)
            gtk_label_set_text(GTK_LABEL(w.main), utf8(text).c_str());
        else
            gtk_label_set_text_with_mnemonic(GTK_LABEL(w.main), mnemonicText(text).c_str());
        break;
    case Kind::Link:
        gtk_label_set_markup_with_mnemonic(GTK_LABEL(w.main), linkMarkup(text).c_str());
        break;
    case Kind::Frame:
        gtk_frame_set_label(GTK_FRAME(w.outer), utf8(text).c_str());
        break;
    case Kind::Push:
    case Kind::Check:
    case Kind::Radio:
        gtk_button_set_label(GTK_BUTTON(w.outer), mnemonicText(text).c_str());
        gtk_button_set_use_underline(GTK_BUTTON(w.outer), TRUE);
        break;
    case Kind::Entry:
        // The entry is only written when its text differs from the window's.
        if (wide(gtk_entry_get_text(GTK_ENTRY(w.main))) != text)
            gtk_entry_set_text(GTK_ENTRY(w.main), utf8(text).c_str());
        break;
    case Kind::Text: {
        std::wstring unix;
        // Drops the "\r" of each "\r\n" pair; a lone "\r" is kept. Example: "a\r\nb\r" becomes
        // "a\nb\r".
        for (size_t i = 0; i < text.size(); ++i) {
            if (!(text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n'))
                unix += text[i];
        }
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.main)), utf8(unix).c_str(), -1);
        break;
    }
    default:
        break;
    }
}

// Compares the font handle with the one shown last, so repeated changed() calls leave the style
// alone. A handle that fontOf does not know leaves no font class, and the theme's font applies.
void showFont(Window& window, Widgets& w) {
    if (window.font == w.font)
        return;
    w.font = window.font;
    GtkStyleContext* style = gtk_widget_get_style_context(w.outer);
    if (!w.fontClass.empty())
        gtk_style_context_remove_class(style, w.fontClass.c_str());
    w.fontClass.clear();
    std::wstring face;
    LONG height = 0;
    if (window.font && Platform::fontOf(window.font, face, height)) {
        w.fontClass = fontClass(face, height);
        gtk_style_context_add_class(style, w.fontClass.c_str());
    }
}

// The class icon (the small one where the class has both sizes of it) in the title bar and the task bar.
void showIcon(Window& window, Widgets& w) {
    // Takes the class's icon when it has one, and smallIcon only without it; the handle is cached
    // in w.icon so an unchanged icon is not converted again.
    HICON icon = window.windowClass->icon ? window.windowClass->icon : window.windowClass->smallIcon;
    if (icon == w.icon)
        return;
    w.icon = icon;
    GList* list = nullptr;
    for (const Platform::IconImage& image : Platform::iconImages(icon)) {
        // Each image becomes a non-premultiplied RGBA pixbuf, matching the straight alpha of
        // iconImages. Example: 0x80FF0000 is written as the bytes FF, 00, 00, 80.
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
        guchar* data = gdk_pixbuf_get_pixels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (LONG y = 0; y < image.height; ++y) {
            for (LONG x = 0; x < image.width; ++x) {
                uint32_t p = image.pixels[size_t(y) * size_t(image.width) + size_t(x)];
                guchar* out = data + y * stride + x * 4;
                out[0] = guchar(p >> 16);
                out[1] = guchar(p >> 8);
                out[2] = guchar(p);
                out[3] = guchar(p >> 24);
            }
        }
        list = g_list_append(list, pixbuf);
    }
    // The window takes its own references to the pixbufs, so the list and its references are
    // released here. An empty list clears the window's icon.
    gtk_window_set_icon_list(GTK_WINDOW(w.outer), list);
    g_list_free_full(list, g_object_unref);
}

// Pulls each control's state from the window by message, so the widgets show what the window
// procedure reports.
void showState(Window& window, Widgets& w) {
    HWND hwnd = window.handle;
    switch (w.kind) {
    case Kind::Check:
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.outer), SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED);
        break;
    case Kind::Radio: {
        bool checked = SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
        // Both buttons share one GTK group, so activating the hidden partner unchecks the visible
        // button.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(checked ? w.outer : w.radioOff), TRUE);
        break;
    }
    case Kind::Progress: {
        double low = double(SendMessageW(hwnd, PBM_GETRANGE, TRUE, 0));
        double high = double(SendMessageW(hwnd, PBM_GETRANGE, FALSE, 0));
        double position = double(SendMessageW(hwnd, PBM_GETPOS, 0, 0));
        // PBM_GETRANGE with TRUE gives the low end and FALSE the high end. Example: range 0 to 200
        // at position 50 shows 0.25; an empty or inverted range shows 0.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.outer), high > low ? (position - low) / (high - low) : 0.0);
        break;
    }
    case Kind::Container: {
        // Windows shows the bar while there is something to scroll: the last page starts past the first.
        SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 0, 0, 0, 0};
        if (!w.scrollBar || !GetScrollInfo(hwnd, SB_VERT, &info))
            break;
        double page = double(info.nPage);
        // Windows' maximum is inclusive, so GTK's upper bound is nMax + 1; the step is 10 and the
        // page increment is the page, at least 1.
        gtk_adjustment_configure(gtk_range_get_adjustment(GTK_RANGE(w.scrollBar)), info.nPos, info.nMin,
                                 double(info.nMax) + 1, 10, std::max(page, 1.0), page);
        // Example: nMin 0, nMax 99 and nPage 40 give last 60, so the bar shows; nPage 100 gives
        // last 0, so it hides. A page of 0 leaves last at nMax.
        int64_t last = int64_t(info.nMax) - std::max<int64_t>(int64_t(info.nPage) - 1, 0);
        gtk_widget_set_visible(w.scrollBar, last > info.nMin);
        break;
    }
    case Kind::Picture:
        gtk_widget_queue_draw(w.outer);
        break;
    case Kind::List: {
        // The store is rebuilt from the listbox on every change; the selection events that
        // clearing and reselecting raise come under changed()'s guard, so onSelectionChanged
        // ignores them.
        gtk_list_store_clear(w.rows);
        int count = int(SendMessageW(hwnd, LB_GETCOUNT, 0, 0));
        GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(w.main));
        for (int i = 0; i < count; ++i) {
            // LB_GETTEXTLEN plus one leaves room for the terminator; the string is then cut to the
            // length LB_GETTEXT returns.
            std::wstring item(size_t(SendMessageW(hwnd, LB_GETTEXTLEN, WPARAM(i), 0)) + 1, L'\0');
            item.resize(size_t(SendMessageW(hwnd, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(item.data()))));
            GtkTreeIter row;
            gtk_list_store_insert_with_values(w.rows, &row, -1, 0, utf8(item).c_str(), -1);
            if (SendMessageW(hwnd, LB_GETSEL, WPARAM(i), 0) > 0 &&
                gtk_tree_selection_get_mode(selection) != GTK_SELECTION_NONE)
                gtk_tree_selection_select_iter(selection, &row);
        }
        break;
    }
    default:
        break;
    }
}

// Text of the window system's DCs in the desktop's sans-serif font (Japanese through the font
// configuration's fall-backs), at the pixel size the DC's line height leaves room for.
class PangoText : public Platform::TextRenderer {
public:
    // The 1x1 surface only gives layout_ a cairo context to be created from; that context is
    // needed only while the layout is made.
    PangoText() : measuring_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)) {
        cairo_t* cr = cairo_create(measuring_);
        layout_ = pango_cairo_create_layout(cr);
        cairo_destroy(cr);
    }

    // Reuses the one measuring layout, set up with the same font rule that draw uses, so widths
    // match drawn text.
    LONG width(const std::wstring& text, LONG lineHeight) override {
        setUp(layout_, text, lineHeight);
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout_, &width, &height);
        return width;
    }

    void draw(uint32_t* pixels, LONG width, LONG height, bool bottomUp, const std::wstring& text, LONG x, LONG y,
              LONG lineHeight, COLORREF color, const RECT& clip) override {
        // The clip is first cut to the surface; glyphs are rendered into a temporary surface of
        // just that area, with the pen shifted so x, y keep their place on the surface.
        RECT c{std::max<LONG>(clip.left, 0), std::max<LONG>(clip.top, 0), std::min(clip.right, width),
               std::min(clip.bottom, height)};
        if (c.right <= c.left || c.bottom <= c.top)
            return;
        cairo_surface_t* glyphs = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.right - c.left, c.bottom - c.top);
        cairo_t* cr = cairo_create(glyphs);
        // A COLORREF holds red in its lowest byte, so the bytes are read in that order.
        cairo_set_source_rgb(cr, (color & 0xFF) / 255.0, (color >> 8 & 0xFF) / 255.0, (color >> 16 & 0xFF) / 255.0);
        cairo_move_to(cr, x - c.left, y - c.top);
        PangoLayout* layout = pango_cairo_create_layout(cr);
        setUp(layout, text, lineHeight);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
        cairo_destroy(cr);
        cairo_surface_flush(glyphs);
        const unsigned char* data = cairo_image_surface_get_data(glyphs);
        int stride = cairo_image_surface_get_stride(glyphs);
        // Premultiplied glyph pixels over the surface's.
        for (LONG row = 0; row < c.bottom - c.top; ++row) {
            LONG line = c.top + row;
            // Line counts from the top; a bottom-up surface stores it at row height - 1 - line.
            uint32_t* to = pixels + size_t(bottomUp ? height - 1 - line : line) * size_t(width) + size_t(c.left);
            const uint32_t* from = reinterpret_cast<const uint32_t*>(data + row * stride);
            for (LONG column = 0; column < c.right - c.left; ++column) {
                uint32_t source = from[column], alpha = source >> 24;
                if (!alpha)
                    continue;
                uint32_t target = to[column], blended = target & 0xFF000000u;
                for (int shift = 0; shift < 24; shift += 8) {
                    // Cairo's ARGB32 pixels are premultiplied, so each channel is source plus
                    // target scaled by the remaining coverage; the target's top byte is kept.
                    // Example: alpha 128 with source channel 128 over a target of 255 gives 128 +
                    // 255 * 127 / 255 = 255.
                    uint32_t channel = (source >> shift & 0xFF) + (target >> shift & 0xFF) * (255 - alpha) / 255;
                    blended |= std::min<uint32_t>(channel, 255) << shift;
                }
                to[column] = blended;
            }
        }
        cairo_surface_destroy(glyphs);
    }

    // Measured in the screen's own Pango context, so that the sizes match the widgets' text.
    bool measure(const std::wstring& face, LONG height, const std::wstring& text, SIZE& extent) override {
        PangoContext* context = gdk_pango_context_get();
        PangoLayout* layout = pango_layout_new(context);
        g_object_unref(context);
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, desktopFamilies(face).c_str());
        pango_font_description_set_absolute_size(font, double(height) * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        std::string line = utf8(text);
        pango_layout_set_text(layout, line.c_str(), int(line.size()));
        PangoRectangle logical;
        pango_layout_get_pixel_extents(layout, nullptr, &logical);
        g_object_unref(layout);
        extent = SIZE{logical.width, logical.height};
        return true;
    }

private:
    // The font is "Sans" at 80% of the line height, with the line height taken as at least 5.
    // Example: a 13-pixel line gives 10.4 pixels; a 2-pixel line gives 4.
    static void setUp(PangoLayout* layout, const std::wstring& text, LONG lineHeight) {
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        pango_font_description_set_absolute_size(font, double(std::max<LONG>(lineHeight, 5)) * 0.8 * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        std::string line = utf8(text);
        pango_layout_set_text(layout, line.c_str(), int(line.size()));
    }

    // Surface behind layout_, kept for the renderer's lifetime.
    cairo_surface_t* measuring_;
    PangoLayout* layout_ = nullptr;
};

class GtkDisplay : public Display {
public:
    // The class name is lowercased so makeChild's matching ignores case. The record takes its own
    // reference to the outer widget, so it outlives any container until destroyed() drops it. A
    // child is placed in its parent's container only when the parent has widgets with one;
    // changed() then applies size, style, font, text and state.
    void created(Window& window) override {
        Syncing guard;
        std::wstring className = window.windowClass->name;
        std::transform(className.begin(), className.end(), className.begin(), ::towlower);
        DWORD style = styleOf(window);
        auto w = std::make_shared<Widgets>(style & WS_CHILD ? makeChild(window, className, style)
                                                            : makeTopLevel(window, className, style));
        g_object_ref_sink(w->outer);
        window.displayState = w;
        if (style & WS_CHILD) {
            Widgets* parent = window.parent ? widgetsOf(window.parent) : nullptr;
            if (parent && parent->container)
                putChild(parent->container, w->outer, window.rect.left, window.rect.top);
        }
        changed(window);
    }

    // The widget is destroyed before the record's own reference is dropped; the radio partner is
    // released the same way.
    void destroyed(Window& window) override {
        Widgets* w = widgetsOf(window);
        gtk_widget_destroy(w->outer);
        g_object_unref(w->outer);
        if (w->radioOff) {
            gtk_widget_destroy(w->radioOff);
            g_object_unref(w->radioOff);
        }
        window.displayState.reset();
    }

    // A top-level is moved with gtk_window_move and sized through its container's size request,
    // since its fixed asks for nothing otherwise. A child is moved only when it already sits in
    // its parent's container. Visibility is set last, after the widget shows the window's current
    // text and state.
    void changed(Window& window) override {
        Widgets* w = widgetsOf(window);
        if (!w)
            return;
        Syncing guard;
        DWORD style = styleOf(window);
        int width = window.rect.right - window.rect.left, height = window.rect.bottom - window.rect.top;
        if (w->kind == Kind::TopLevel || !(style & WS_CHILD)) {
            gtk_window_move(GTK_WINDOW(w->outer), window.rect.left, window.rect.top);
            gtk_widget_set_size_request(w->container, width, height);
        } else {
            Widgets* parent = window.parent ? widgetsOf(window.parent) : nullptr;
            if (parent && parent->container && gtk_widget_get_parent(w->outer) == parent->container)
                moveChild(parent->container, w->outer, window.rect.left, window.rect.top);
            gtk_widget_set_size_request(w->outer, width, height);
            // Children that scroll sit in a container of the window's size inside the clipping layout.
            if (w->container && w->container != w->outer)
                gtk_widget_set_size_request(w->container, width, height);
        }
        gtk_widget_set_sensitive(w->outer, !(style & WS_DISABLED));
        showFont(window, *w);
        if (w->kind == Kind::TopLevel)
            showIcon(window, *w);
        showText(window, *w);
        showState(window, *w);
        gtk_widget_set_visible(w->outer, (style & WS_VISIBLE) != 0);
    }

    // Zero unless the window has its own bar and it is shown; otherwise the bar's minimum width.
    LONG scrollBarWidth(Window& window) override {
        Widgets* w = widgetsOf(window);
        if (!w || !w->scrollBar || !gtk_widget_get_visible(w->scrollBar))
            return 0;
        int width = 0;
        gtk_widget_get_preferred_width(w->scrollBar, &width, nullptr);
        return width;
    }

    // Skipped while syncing, so a focus change that started in GTK (onFocusIn) is not grabbed
    // again.
    void focused(Window& window) override {
        Widgets* w = widgetsOf(window);
        if (w && !syncing) {
            Syncing guard;
            gtk_widget_grab_focus(w->main);
        }
    }

    // Runs one blocking main-loop iteration. For a finite deadline, a timeout of the remaining
    // milliseconds plus one wakes it; the cast truncates, so the extra millisecond keeps it from
    // waking early. Example: 12.7 ms left gives 13 ms; a deadline already passed gives 1 ms. The
    // timeout is removed after the iteration, fired or not.
    void wait(std::chrono::steady_clock::time_point until) override {
        GSource* timeout = nullptr;
        if (until != std::chrono::steady_clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            timeout = g_timeout_source_new(guint(std::max<long long>(0, left.count()) + 1));
            g_source_set_callback(timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timeout, nullptr);
        }
        g_main_context_iteration(nullptr, TRUE);
        if (timeout) {
            g_source_destroy(timeout);
            g_source_unref(timeout);
        }
    }

    // Wakes a wait() blocked in the main context.
    void wake() override { g_main_context_wakeup(nullptr); }
};

}  // namespace
}  // namespace Platform::User32

namespace Platform {

// Runs once per process. Without DISPLAY or WAYLAND_DISPLAY, GTK is never touched and the result
// is false; a failed gtk_init_check also gives false. On success the CSS providers are installed
// and the display and text renderer are registered for the calling thread.
bool startDisplay() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
            return;
        started = gtk_init_check(nullptr, nullptr);
        if (started) {
            // Controls keep to the size their template gives them: the theme's minimum sizes and padding
            // are for layouts that grow around their content.
            GtkCssProvider* css = gtk_css_provider_new();
            gtk_css_provider_load_from_data(css,
                                            "button, entry, progressbar trough, progressbar progress "
                                            "{ min-height: 0; padding-top: 1px; padding-bottom: 1px; }"
                                            "button { padding-left: 4px; padding-right: 4px; }"
                                            // Check boxes and radio buttons of the Windows size (13 pixels).
                                            "checkbutton, radiobutton { padding: 0; min-height: 0; }"
                                            "checkbutton check, radiobutton radio { min-width: 11px; "
                                            "min-height: 11px; margin: 0 4px 0 0; padding: 0; }",
                                            -1, nullptr);
            // Windows are the dialog colour that the window system's own painting erases to.
            char background[64];
            // A COLORREF holds red in its low byte, so the bytes are printed in reverse. Example:
            // 0x00332211 gives "#112233".
            DWORD face = GetSysColor(COLOR_BTNFACE);
            snprintf(background, sizeof background, "window { background-color: #%02X%02X%02X; }",
                     unsigned(face & 0xFF), unsigned(face >> 8 & 0xFF), unsigned(face >> 16 & 0xFF));
            GtkCssProvider* colour = gtk_css_provider_new();
            gtk_css_provider_load_from_data(colour, background, -1, nullptr);
            gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(colour),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(colour);
            gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(css);
            // Static, so the display and renderer live as long as the process that registered
            // them.
            static User32::GtkDisplay display;
            static User32::PangoText text;
            Platform::setTextRenderer(&text);
            User32::setThreadDisplay(&display);
        }
    });
    return started;
}

// Pending events are run and the display is synced so the window's last drawing reaches the screen
// before it is read. The pixbuf's R, G, B bytes become 0xFFRRGGBB words, top row first; the
// channel count covers pixbufs with and without alpha.
bool captureWindow(HWND hwnd, std::vector<uint32_t>& pixels, int& width, int& height) {
    User32::Widgets* w = User32::widgetsOf(hwnd);
    GdkWindow* surface = w ? gtk_widget_get_window(w->outer) : nullptr;
    if (!surface || !gtk_widget_get_visible(w->outer))
        return false;
    while (gtk_events_pending())
        gtk_main_iteration();
    gdk_display_sync(gdk_window_get_display(surface));
    width = gdk_window_get_width(surface);
    height = gdk_window_get_height(surface);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
    if (!shot)
        return false;
    int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* data = gdk_pixbuf_get_pixels(shot);
    pixels.assign(size_t(width) * size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = data + y * stride + x * channels;
            pixels[size_t(y) * size_t(width) + size_t(x)] = 0xFF000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        }
    }
    g_object_unref(shot);
    return true;
}

// A top-level is measured by its container, its client area; any other window by its outer widget.
// The point is translated into the top-level's child, so placed is in client coordinates and
// covers the widget's clip. Example: allocation x 10 width 80, clip x 8 width 84 and a translated
// x of 10 give left 8, right 92. wanted is the minimum width and the minimum height at the larger
// of the allocated and minimum widths.
bool shownPlacement(HWND hwnd, RECT& placed, SIZE& wanted) {
    User32::Widgets* w = User32::widgetsOf(hwnd);
    if (!w || !gtk_widget_get_visible(w->outer) || !gtk_widget_get_mapped(w->outer))
        return false;
    while (gtk_events_pending())
        gtk_main_iteration();
    GtkWidget* shown = w->kind == User32::Kind::TopLevel ? w->container : w->outer;
    GtkWidget* top = gtk_widget_get_toplevel(shown);
    GtkWidget* client = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : top;
    int x = 0, y = 0;
    if (!client || !gtk_widget_translate_coordinates(shown, client, 0, 0, &x, &y))
        return false;
    // What the widget draws over: its clip, which covers its allocation and any ink beyond it.
    GtkAllocation allocation, clip;
    gtk_widget_get_allocation(shown, &allocation);
    gtk_widget_get_clip(shown, &clip);
    int width = allocation.width;
    placed = RECT{x + clip.x - allocation.x, y + clip.y - allocation.y, x + clip.x - allocation.x + clip.width,
                  y + clip.y - allocation.y + clip.height};
    int minimumWidth = 0, minimumHeight = 0;
    gtk_widget_get_preferred_width(w->outer, &minimumWidth, nullptr);
    gtk_widget_get_preferred_height_for_width(w->outer, std::max(width, minimumWidth), &minimumHeight, nullptr);
    wanted = SIZE{minimumWidth, minimumHeight};
    return true;
}

// Reads the label of statics, links and tooltips, or the label inside a button. gtk_label_get_text
// gives the text as shown, without mnemonic underscores; mnemonic is 0 when the label has none.
bool shownText(HWND hwnd, std::string& text, unsigned& mnemonic) {
    User32::Widgets* w = User32::widgetsOf(hwnd);
    GtkWidget* label = nullptr;
    if (w && GTK_IS_LABEL(w->main))
        label = w->main;
    else if (w && GTK_IS_BUTTON(w->outer))
        label = gtk_bin_get_child(GTK_BIN(w->outer));
    if (!label || !GTK_IS_LABEL(label))
        return false;
    text = gtk_label_get_text(GTK_LABEL(label));
    guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(label));
    mnemonic = key == GDK_KEY_VoidSymbol ? 0 : key;
    return true;
}

// The sizes of the images showIcon put in the title bar; empty for a window that is no GTK window.
// Only the returned list is freed, since the window still holds its pixbufs.
std::vector<SIZE> shownIcons(HWND hwnd) {
    std::vector<SIZE> sizes;
    User32::Widgets* w = User32::widgetsOf(hwnd);
    if (!w || !GTK_IS_WINDOW(w->outer))
        return sizes;
    GList* icons = gtk_window_get_icon_list(GTK_WINDOW(w->outer));
    for (GList* item = icons; item; item = item->next)
        sizes.push_back(SIZE{gdk_pixbuf_get_width(GDK_PIXBUF(item->data)), gdk_pixbuf_get_height(GDK_PIXBUF(item->data))});
    g_list_free(icons);
    return sizes;
}

}  // namespace Platform
