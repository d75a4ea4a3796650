// The default window icon: the page icon's design drawn at 32 x 32 pixels (a rounded green
// square with a pair of white brackets and two lines between them).
#include <cairo.h>

#include "shell/gtk_shell_internal.hpp"

namespace vellumry::shell {

GdkPixbuf* create_window_icon() {
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, kSize / 512.0, kSize / 512.0);  // the design's 512-unit grid

  // Rounded square 440 x 440 at 36, corner radius 100.
  const double x = 36, y = 36, side = 440, radius = 100;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, x + radius, y + side - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, y, 0, y + side);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0x23 / 255.0, 0x5f / 255.0, 0x4e / 255.0);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0x14 / 255.0, 0x3c / 255.0, 0x31 / 255.0);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 26);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // Left and right brackets.
  cairo_move_to(cr, 196, 150);
  cairo_line_to(cr, 150, 150);
  cairo_line_to(cr, 150, 362);
  cairo_line_to(cr, 196, 362);
  cairo_move_to(cr, 316, 150);
  cairo_line_to(cr, 362, 150);
  cairo_line_to(cr, 362, 362);
  cairo_line_to(cr, 316, 362);
  // The longer upper line (164) and the shorter lower one (106).
  cairo_move_to(cr, 256 - 82, 228);
  cairo_line_to(cr, 256 + 82, 228);
  cairo_move_to(cr, 256 - 53, 290);
  cairo_line_to(cr, 256 + 53, 290);
  cairo_stroke(cr);

  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace vellumry::shell
