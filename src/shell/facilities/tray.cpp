// The tray icon: an AppIndicator (StatusNotifierItem) when the library is installed,
// else an XEmbed status icon, which any X11 tray shows.
#include "facilities.h"

#include "core/log.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <filesystem>

namespace nolu::shell {

namespace {

// The few entry points of libappindicator3 that we call; both libraries share them.
struct AppIndicatorApi {
    using New = void* (*)(char const* id, char const* icon_name, int category);
    using SetStatus = void (*)(void* indicator, int status);
    using SetMenu = void (*)(void* indicator, GtkMenu* menu);
    using SetIconFull = void (*)(void* indicator, char const* icon_name, char const* description);
    using SetTitle = void (*)(void* indicator, char const* title);
    using GetType = GType (*)();

    static constexpr int CATEGORY_APPLICATION_STATUS = 0;
    static constexpr int STATUS_ACTIVE = 1;

    New create = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetTitle set_title = nullptr;
    GetType get_type = nullptr;
};

// AppIndicatorClass as both libraries lay it out (their public ABI): seven signal slots and a
// reserved one, then the overridable functions that make and drop the status-icon fallback.
struct AppIndicatorClassLayout {
    GObjectClass parent_class;
    void (*signal_slots[8])();
    GtkStatusIcon* (*fallback)(GObject* indicator);
    void (*unfallback)(GObject* indicator, GtkStatusIcon* status_icon);
    void (*reserved[6])();
};

// Loaded once and kept for the life of the process (unloading a GObject library is unsafe).
AppIndicatorApi const* app_indicator_api() {
    static AppIndicatorApi const* const api = []() -> AppIndicatorApi const* {
        for (char const* name : { "libayatana-appindicator3.so.1", "libappindicator3.so.1" }) {
            void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!library)
                continue;
            static AppIndicatorApi loaded;
            loaded.create = reinterpret_cast<AppIndicatorApi::New>(dlsym(library, "app_indicator_new"));
            loaded.set_status = reinterpret_cast<AppIndicatorApi::SetStatus>(dlsym(library, "app_indicator_set_status"));
            loaded.set_menu = reinterpret_cast<AppIndicatorApi::SetMenu>(dlsym(library, "app_indicator_set_menu"));
            loaded.set_icon_full = reinterpret_cast<AppIndicatorApi::SetIconFull>(
                dlsym(library, "app_indicator_set_icon_full"));
            loaded.set_title = reinterpret_cast<AppIndicatorApi::SetTitle>(dlsym(library, "app_indicator_set_title"));
            loaded.get_type = reinterpret_cast<AppIndicatorApi::GetType>(dlsym(library, "app_indicator_get_type"));
            if (loaded.create && loaded.set_status && loaded.set_menu && loaded.set_icon_full && loaded.set_title
                && loaded.get_type)
                return &loaded;
            dlclose(library);
        }
        return nullptr;
    }();
    return api;
}

// The status icon is an XEmbed icon, which only an X11 screen has: elsewhere GTK cannot even
// size its image and says so with a critical at each attempt.
bool has_xembed_tray(GdkDisplay* display) { return GDK_IS_X11_DISPLAY(display); }

// An indicator without the status-icon fallback, for screens that have no XEmbed tray: with no
// StatusNotifier host on the bus it stays unseen until one comes, as it would anyway.
GType indicator_type_without_fallback(AppIndicatorApi const& api) {
    static GType const type = [&api] {
        GType const parent = api.get_type();
        GTypeQuery query {};
        g_type_query(parent, &query);
        if (query.type == 0 || query.class_size < sizeof(AppIndicatorClassLayout))
            return G_TYPE_INVALID;
        return g_type_register_static_simple(parent, "NoluIndicatorWithoutFallback", query.class_size,
            [](gpointer klass, gpointer) {
                auto* layout = static_cast<AppIndicatorClassLayout*>(klass);
                layout->fallback = nullptr;
                layout->unfallback = nullptr;
            },
            query.instance_size, nullptr, GTypeFlags {});
    }();
    return type;
}

template <typename F> void guarded(char const* what, F&& body) {
    try {
        body();
    } catch (std::exception const& e) {
        log::warn("[tray] {} の処理に失敗: {}", what, e.what());
    } catch (...) {
        log::warn("[tray] {} の処理に失敗", what);
    }
}


}

namespace {

struct MenuBinding {
    std::function<void(std::string const&)> const* handler;
    std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
    auto* binding = static_cast<MenuBinding*>(data);
    guarded("メニュー", [&] {
        if (*binding->handler)
            (*binding->handler)(binding->id);
    });
}

GdkPixbuf* make_pixbuf(TrayImage const& image) {
    if (image.width <= 0 || image.height <= 0
        || image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return nullptr;
    auto* copy = static_cast<guchar*>(g_memdup2(image.rgba.data(), image.rgba.size()));
    return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4,
        [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

class TrayBase : public Tray {
public:
    explicit TrayBase(TrayOptions options) : m_options(std::move(options)) {}
    ~TrayBase() override {
        if (m_menu) {
            gtk_widget_destroy(m_menu);
            g_object_unref(m_menu);
        }
    }

protected:
    void build_menu() {
        m_menu = gtk_menu_new();
        g_object_ref_sink(m_menu);
        for (auto const& item : m_options.menu) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            m_bindings.push_back(std::make_unique<MenuBinding>(MenuBinding { &m_options.on_menu_event, item.id }));
            g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item_activate), m_bindings.back().get());
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), widget);
            gtk_widget_show(widget);
        }
    }
    void emit_icon_event(TrayIconEvent const& event) {
        guarded("トレイアイコン", [&] {
            if (m_options.on_icon_event)
                m_options.on_icon_event(event);
        });
    }

    TrayOptions m_options;
    GtkWidget* m_menu = nullptr;  // owned: sunk reference

private:
    std::vector<std::unique_ptr<MenuBinding>> m_bindings;
};

// The indicator names its icon by file. One file per tray id in this user's runtime folder
// (GLib falls back to the cache folder), rewritten at each start and never removed: the program
// ends through _exit, so nothing made for one run alone would ever be cleaned up.
Result<std::string> write_icon_file(TrayOptions const& options) {
    std::string const folder = (std::filesystem::path(g_get_user_runtime_dir()) / "nolu").string();
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return Error { "トレイアイコンを作成できません: " + folder + ": " + g_strerror(errno) };
    std::string const file_stem = options.id.empty() ? std::string("tray") : options.id;
    std::string const icon_file = (std::filesystem::path(folder) / (file_stem + ".png")).string();
    GdkPixbuf* pixbuf = make_pixbuf(options.icon);
    if (!pixbuf)
        return Error { "トレイアイコンを作成できません: 画像が不正です" };
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    gboolean const encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    // g_file_set_contents writes a temporary file and renames it, so a running copy never reads half a file.
    if (encoded && g_file_set_contents(icon_file.c_str(), png, static_cast<gssize>(png_size), &error)) {
        g_free(png);
        return icon_file;
    }
    g_free(png);
    std::string text = error ? error->message : "";
    if (error)
        g_error_free(error);
    return Error { "トレイアイコンを作成できません: " + text };
}

class AppIndicatorTray final : public TrayBase {
public:
    AppIndicatorTray(AppIndicatorApi const& api, TrayOptions options) : TrayBase(std::move(options)), m_api(api) {}
    ~AppIndicatorTray() override {
        if (m_indicator)
            g_object_unref(m_indicator);
    }
    Backend backend() const override { return Backend::AppIndicator; }

    Result<void> create(std::string const& icon_file, bool with_fallback) {
        build_menu();
        // The icon goes by its absolute file, not by a theme folder: the library's own status-icon
        // fallback reads past the end of the theme's search path when a theme folder is set.
        if (with_fallback) {
            m_indicator = m_api.create(m_options.id.c_str(), icon_file.c_str(), AppIndicatorApi::CATEGORY_APPLICATION_STATUS);
        } else if (GType const type = indicator_type_without_fallback(m_api); type != G_TYPE_INVALID) {
            // The properties that app_indicator_new sets.
            m_indicator = g_object_new(type, "id", m_options.id.c_str(), "category", "ApplicationStatus", "icon-name",
                icon_file.c_str(), nullptr);
        }
        if (!m_indicator)
            return Error { "トレイアイコンを作成できません" };
        m_api.set_icon_full(m_indicator, icon_file.c_str(), m_options.tooltip.c_str());
        m_api.set_title(m_indicator, m_options.tooltip.c_str());
        m_api.set_menu(m_indicator, GTK_MENU(m_menu));
        m_api.set_status(m_indicator, AppIndicatorApi::STATUS_ACTIVE);
        return {};
    }

private:
    AppIndicatorApi const& m_api;
    void* m_indicator = nullptr;  // owned GObject
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray final : public TrayBase {
public:
    using TrayBase::TrayBase;
    ~StatusIconTray() override {
        if (m_icon)
            g_object_unref(m_icon);
    }
    Backend backend() const override { return Backend::StatusIcon; }

    Result<void> create() {
        build_menu();
        if (!has_xembed_tray(gdk_display_get_default())) {
            log::warn("[tray] この画面には通知領域がないため、トレイアイコンは表示されません");
            return {};
        }
        GdkPixbuf* pixbuf = make_pixbuf(m_options.icon);
        m_icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
        if (pixbuf)
            g_object_unref(pixbuf);
        if (!m_icon)
            return Error { "トレイアイコンを作成できません" };
        gtk_status_icon_set_title(m_icon, m_options.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(m_icon, m_options.tooltip.c_str());
        g_signal_connect(m_icon, "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(m_icon, "button-release-event", G_CALLBACK(on_button), this);
        g_signal_connect(m_icon, "popup-menu", G_CALLBACK(on_popup_menu), this);
        gtk_status_icon_set_visible(m_icon, TRUE);
        return {};
    }

private:
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<StatusIconTray*>(data);
        TrayIconEvent out;
        out.button = event->button == 1 ? MouseButton::Left : event->button == 3 ? MouseButton::Right : MouseButton::Middle;
        if (event->type == GDK_2BUTTON_PRESS) {
            out.kind = TrayIconEvent::Kind::DoubleClick;
            out.state = MouseButtonState::Down;
        } else if (event->type == GDK_BUTTON_PRESS) {
            out.state = MouseButtonState::Down;
        } else if (event->type == GDK_BUTTON_RELEASE) {
            out.state = MouseButtonState::Up;
        } else {
            return FALSE;
        }
        self->emit_icon_event(out);
        if (self->m_options.menu_on_left_click && out.button == MouseButton::Left && event->type == GDK_BUTTON_RELEASE)
            gtk_menu_popup_at_pointer(GTK_MENU(self->m_menu), nullptr);
        return FALSE;
    }
    static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
        auto* self = static_cast<StatusIconTray*>(data);
        gtk_menu_popup_at_pointer(GTK_MENU(self->m_menu), nullptr);
    }

    GtkStatusIcon* m_icon = nullptr;  // owned
};

G_GNUC_END_IGNORE_DEPRECATIONS

}

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    if (!gdk_display_get_default())
        return Error { "トレイアイコンを作成できません: ディスプレイがありません" };
    if (auto const* api = app_indicator_api()) {
        // Without its file the indicator can't show the icon; the status icon takes the pixels as they are.
        if (auto icon_file = write_icon_file(options)) {
            auto tray = std::make_unique<AppIndicatorTray>(*api, std::move(options));
            if (auto made = tray->create(*icon_file, has_xembed_tray(gdk_display_get_default())); !made)
                return made.error();
            return std::unique_ptr<Tray>(std::move(tray));
        } else {
            log::warn("[tray] {}（通知領域のアイコンで代用します）", icon_file.error().message);
        }
    }
    auto tray = std::make_unique<StatusIconTray>(std::move(options));
    if (auto made = tray->create(); !made)
        return made.error();
    return std::unique_ptr<Tray>(std::move(tray));
}

}
