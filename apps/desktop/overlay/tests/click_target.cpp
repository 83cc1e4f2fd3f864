// A plain fullscreen window for the layer-shell test: solid blue, and every button press printed as
// "click X Y" (window coordinates) on standard output, after "ready" once it is drawn; "enter" each
// time the pointer comes into it.
#include <cstdio>
#include <gtk/gtk.h>

namespace {

gboolean draw(GtkWidget*, cairo_t* cr, gpointer) {
    static bool told = false;
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_paint(cr);
    if (!told) {
        std::printf("ready\n");
        std::fflush(stdout);
        told = true;
    }
    return TRUE;
}

gboolean entered(GtkWidget*, GdkEventCrossing*, gpointer) {
    std::printf("enter\n");
    std::fflush(stdout);
    return FALSE;
}

gboolean pressed(GtkWidget*, GdkEventButton* e, gpointer) {
    std::printf("click %d %d\n", static_cast<int>(e->x), static_cast<int>(e->y));
    std::fflush(stdout);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "click target");
    gtk_widget_set_app_paintable(w, TRUE);
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(w, "draw", G_CALLBACK(draw), nullptr);
    g_signal_connect(w, "enter-notify-event", G_CALLBACK(entered), nullptr);
    g_signal_connect(w, "button-press-event", G_CALLBACK(pressed), nullptr);
    g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_window_fullscreen(GTK_WINDOW(w));
    gtk_widget_show_all(w);
    gtk_main();
}
