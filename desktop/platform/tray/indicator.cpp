#include "platform/tray/indicator.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>

namespace platform::tray {

namespace {

using IndicatorNewWithPath = void *(*)(const char *id, const char *icon_name, int category, const char *path);
using IndicatorSetStatus = void (*)(void *indicator, int status);
using IndicatorSetMenu = void (*)(void *indicator, GtkMenu *menu);

constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_PASSIVE = 0;
constexpr int STATUS_ACTIVE = 1;

struct Library {
    std::string name;
    std::string error;
    IndicatorNewWithPath new_with_path = nullptr;
    IndicatorSetStatus set_status = nullptr;
    IndicatorSetMenu set_menu = nullptr;
};

const Library &library() {
    static const Library lib = [] {
        Library l;
        for (const char *name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                l.error += (l.error.empty() ? "" : "; ") + std::string(dlerror());
                continue;
            }
            l.new_with_path = reinterpret_cast<IndicatorNewWithPath>(dlsym(handle, "app_indicator_new_with_path"));
            l.set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(handle, "app_indicator_set_status"));
            l.set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(handle, "app_indicator_set_menu"));
            if (l.new_with_path && l.set_status && l.set_menu) {
                l.name = name;
                l.error.clear();
                return l;
            }
            l.error += (l.error.empty() ? "" : "; ") + std::string(name) + " lacks the indicator functions";
            l.new_with_path = nullptr;
            dlclose(handle);
        }
        return l;
    }();
    return lib;
}

}  // namespace

struct IndicatorRegistry::Icon {
    std::string id;
    void *indicator = nullptr;
    GtkWidget *menu = nullptr;
    std::vector<std::pair<std::string, GtkWidget *>> items;
    std::function<void(const std::string &)> on_item;
};

std::expected<std::string, std::string> load_library() {
    const Library &lib = library();
    if (lib.name.empty()) return std::unexpected("no indicator library: " + lib.error);
    return lib.name;
}

IndicatorRegistry::IndicatorRegistry() = default;

IndicatorRegistry::~IndicatorRegistry() {
    while (!icons_.empty()) remove(icons_.back()->id);
    remove_icon_folder();
}

void IndicatorRegistry::remove_icon_folder() {
    if (icon_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
    icon_dir_.clear();
}

std::expected<void, std::string> IndicatorRegistry::create(std::string_view id, const std::vector<std::uint8_t> &rgba,
                                                           std::uint32_t size, const std::vector<MenuEntry> &entries,
                                                           std::function<void(const std::string &)> on_item) {
    const Library &lib = library();
    if (lib.name.empty()) return std::unexpected("no indicator library: " + lib.error);
    if (rgba.size() != std::size_t{size} * size * 4) return std::unexpected("icon bitmap has the wrong size");
    if (std::any_of(icons_.begin(), icons_.end(), [&](const auto &icon) { return icon->id == id; })) {
        return std::unexpected("a tray icon with this id already exists");
    }

    // Indicators take icons by name from a folder, so the bitmap goes into a
    // private folder as a PNG file.
    if (icon_dir_.empty()) {
        GError *error = nullptr;
        gchar *dir = g_dir_make_tmp("quillory-tray-XXXXXX", &error);
        if (!dir) {
            std::string text = error->message;
            g_error_free(error);
            return std::unexpected(text);
        }
        icon_dir_ = dir;
        g_free(dir);
        // libayatana-appindicator 0.5.92 (Debian 12), in its GtkStatusIcon
        // fallback (no StatusNotifierWatcher on the bus), looks for the
        // indicator's icon folder in the default icon theme's search path
        // with a loop that only stops at a match: without one it reads past
        // the end of the path array (a crash under AddressSanitizer, stray
        // reads otherwise). Listing the folder there first gives it its
        // match; the folder is ours and holds only our icon.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());
    }
    const std::string name(id);
    const std::string png = icon_dir_ + "/" + name + ".png";
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(size),
                                                 static_cast<int>(size), static_cast<int>(size * 4), nullptr, nullptr);
    GError *error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(text);
    }

    auto icon = std::make_unique<Icon>();
    icon->id = name;
    icon->on_item = std::move(on_item);
    icon->menu = gtk_menu_new();
    g_object_ref_sink(icon->menu);
    for (const MenuEntry &entry : entries) {
        GtkWidget *item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), item);
        icon->items.emplace_back(entry.id, item);
        g_object_set_data_full(G_OBJECT(item), "quillory-entry-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem *activated, gpointer data) {
                             auto *owner = static_cast<Icon *>(data);
                             const char *entry_id = static_cast<const char *>(
                                 g_object_get_data(G_OBJECT(activated), "quillory-entry-id"));
                             if (owner->on_item && entry_id) owner->on_item(entry_id);
                         }),
                         icon.get());
    }
    gtk_widget_show_all(icon->menu);
    icon->indicator = lib.new_with_path(name.c_str(), name.c_str(), CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (!icon->indicator) {
        g_object_unref(icon->menu);
        return std::unexpected("the indicator could not be created");
    }
    lib.set_menu(icon->indicator, GTK_MENU(icon->menu));
    lib.set_status(icon->indicator, STATUS_ACTIVE);
    icons_.push_back(std::move(icon));
    return {};
}

bool IndicatorRegistry::remove(std::string_view id) {
    for (auto it = icons_.begin(); it != icons_.end(); ++it) {
        if ((*it)->id != id) continue;
        Icon &icon = **it;
        library().set_status(icon.indicator, STATUS_PASSIVE);
        g_object_unref(icon.indicator);
        gtk_widget_destroy(icon.menu);
        g_object_unref(icon.menu);
        icons_.erase(it);
        // The program's registry lives to the end of the process; the quit
        // removes its last icon, and the folder goes with it.
        if (icons_.empty()) remove_icon_folder();
        return true;
    }
    return false;
}

std::vector<std::string> IndicatorRegistry::menu_labels(std::string_view id) const {
    std::vector<std::string> labels;
    for (const auto &icon : icons_) {
        if (icon->id != id) continue;
        for (const auto &[entry, item] : icon->items) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    }
    return labels;
}

bool IndicatorRegistry::activate(std::string_view id, std::string_view entry_id) {
    for (const auto &icon : icons_) {
        if (icon->id != id) continue;
        for (const auto &[entry, item] : icon->items) {
            if (entry == entry_id) {
                gtk_menu_item_activate(GTK_MENU_ITEM(item));
                return true;
            }
        }
    }
    return false;
}

}  // namespace platform::tray
