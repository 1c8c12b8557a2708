// Draws the fbconncheck application icon (a stacked-disc database with a
// green check badge) at every size the hicolor theme wants, so the PNGs never
// have to be kept in the repository or redrawn by hand.

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace {

constexpr std::array<int, 7> kSizes{256, 128, 96, 64, 48, 32, 16};

struct Rgb {
    double r, g, b;
};

constexpr Rgb hex(unsigned v) {
    return {((v >> 16) & 0xffU) / 255.0, ((v >> 8) & 0xffU) / 255.0, (v & 0xffU) / 255.0};
}

void set(cairo_t* cr, Rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

void stop(cairo_pattern_t* p, double off, Rgb c, double a = 1.0) {
    cairo_pattern_add_color_stop_rgba(p, off, c.r, c.g, c.b, a);
}

// Everything is laid out in pixels rather than unit coordinates because the
// small sizes only stay crisp when edges land on pixel boundaries.
struct Layout {
    double cx, rx, ry;          // cylinder axis, horizontal and vertical ellipse radii
    double top, bottom;         // centre lines of the top face and the bottom rim
    int discs;
    double gap;                 // height of the light rim showing between discs
    double outline;
    double badge_x, badge_y, badge_r;
    double badge_cut;           // transparent moat between badge and cylinder
    double check_w;
    // Check-mark vertices relative to the badge centre, in badge radii.
    std::array<std::array<double, 2>, 3> check{{{-0.46, 0.02}, {-0.13, 0.36}, {0.47, -0.30}}};
    bool highlight;
};

Layout layout_for(int size) {
    const double s = size;
    Layout l{};
    if (size <= 16) {
        // Hand-placed: at 16 px proportional scaling smears every edge, so the
        // outer edges sit on half pixels where a 1 px stroke fills whole ones.
        l.cx = 7.5;
        l.rx = 6.0;
        l.ry = 2.0;
        l.top = 3.5;
        l.bottom = 12.5;
        l.discs = 2;
        l.gap = 1.0;
        l.outline = 1.0;
        l.badge_x = 11.5;
        l.badge_y = 11.5;
        l.badge_r = 4.5;
        l.badge_cut = 1.0;
        l.check_w = 1.8;
        l.check = {{{-0.556, 0.0}, {-0.156, 0.4}, {0.556, -0.333}}};
        l.highlight = false;
        return l;
    }
    if (size <= 32) {
        l.cx = 14.0;
        l.rx = 11.5;
        l.ry = 3.5;
        l.top = 6.0;
        l.bottom = 25.0;
        l.discs = 2;
        l.gap = 1.5;
        l.outline = 1.0;
        l.badge_x = 23.0;
        l.badge_y = 23.0;
        l.badge_r = 8.0;
        l.badge_cut = 1.5;
        l.check_w = 2.6;
        l.highlight = false;
        return l;
    }
    l.cx = 0.43 * s;
    l.rx = 0.345 * s;
    l.ry = 0.10 * s;
    l.top = 0.20 * s;
    l.bottom = 0.78 * s;
    l.discs = 3;
    l.gap = std::max(1.5, 0.028 * s);
    l.outline = std::max(1.0, 0.012 * s);
    l.badge_x = 0.725 * s;
    l.badge_y = 0.725 * s;
    l.badge_r = 0.225 * s;
    l.badge_cut = std::max(1.5, 0.03 * s);
    l.check_w = 0.085 * s;
    l.highlight = size >= 64;
    return l;
}

// Near (lower) half of an ellipse centred at (cx, cy). cairo's y axis points
// down, so 0..pi runs right-to-left along it; reverse runs left-to-right.
void lower_rim(cairo_t* cr, double cx, double cy, double rx, double ry, bool reverse) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    if (reverse)
        cairo_arc_negative(cr, 0, 0, 1, std::numbers::pi, 0);
    else
        cairo_arc(cr, 0, 0, 1, 0, std::numbers::pi);
    cairo_restore(cr);
}

void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    cairo_close_path(cr);
    cairo_restore(cr);
}

// The side band of one disc: the part of its wall between its top face and
// its bottom rim.
void disc_side(cairo_t* cr, const Layout& l, double y_top, double y_bottom) {
    const double left = l.cx - l.rx, right = l.cx + l.rx;
    cairo_new_path(cr);
    cairo_move_to(cr, left, y_top);
    cairo_line_to(cr, left, y_bottom);
    lower_rim(cr, l.cx, y_bottom, l.rx, l.ry, true);
    cairo_line_to(cr, right, y_top);
    lower_rim(cr, l.cx, y_top, l.rx, l.ry, false);
    cairo_close_path(cr);
}

void silhouette(cairo_t* cr, const Layout& l) {
    const double left = l.cx - l.rx, right = l.cx + l.rx;
    cairo_new_path(cr);
    cairo_save(cr);
    cairo_translate(cr, l.cx, l.top);
    cairo_scale(cr, l.rx, l.ry);
    cairo_arc(cr, 0, 0, 1, std::numbers::pi, 2 * std::numbers::pi);
    cairo_restore(cr);
    cairo_line_to(cr, right, l.bottom);
    lower_rim(cr, l.cx, l.bottom, l.rx, l.ry, false);
    cairo_line_to(cr, left, l.top);
    cairo_close_path(cr);
}

const Rgb kSideDark = hex(0x1f4f8f);
const Rgb kSideMid = hex(0x3a78c4);
const Rgb kSideLight = hex(0x5b95da);
const Rgb kTopLight = hex(0xb4d3f5);
const Rgb kTopMid = hex(0x8ab7ea);
const Rgb kRim = hex(0x9cc4f0);
const Rgb kOutline = hex(0x173d70);
const Rgb kGreenLight = hex(0x4cc765);
const Rgb kGreenDark = hex(0x23913c);
const Rgb kGreenEdge = hex(0x1a6e2d);

void draw_cylinder(cairo_t* cr, const Layout& l) {
    const double left = l.cx - l.rx, right = l.cx + l.rx;

    // Horizontal shading is what makes the stack read as round rather than flat.
    cairo_pattern_t* side = cairo_pattern_create_linear(left, 0, right, 0);
    stop(side, 0.0, kSideMid);
    stop(side, 0.28, kSideLight);
    stop(side, 0.62, kSideMid);
    stop(side, 1.0, kSideDark);

    // Discs are painted bottom-up so each one hides the previous top face
    // except for a thin crescent, which is what separates the discs visually.
    const double pitch = (l.bottom - l.top) / l.discs;
    for (int i = l.discs - 1; i >= 0; --i) {
        const double y_top = l.top + pitch * i;
        const double y_bottom = y_top + pitch - (i == l.discs - 1 ? 0.0 : l.gap);
        if (i != l.discs - 1) {
            ellipse(cr, l.cx, y_bottom + l.gap, l.rx, l.ry);
            set(cr, kRim);
            cairo_fill(cr);
        }
        disc_side(cr, l, y_top, y_bottom);
        cairo_set_source(cr, side);
        cairo_fill(cr);
    }
    cairo_pattern_destroy(side);

    cairo_pattern_t* face = cairo_pattern_create_linear(0, l.top - l.ry, 0, l.top + l.ry);
    stop(face, 0.0, kTopLight);
    stop(face, 1.0, kTopMid);
    ellipse(cr, l.cx, l.top, l.rx, l.ry);
    cairo_set_source(cr, face);
    cairo_fill(cr);
    cairo_pattern_destroy(face);

    if (l.highlight) {
        // A soft sheen down the lit side of the wall; only worth it where there
        // are enough pixels for it not to look like a smudge.
        const double hx = left + l.rx * 0.36;
        const double hw = l.rx * 0.26;
        cairo_pattern_t* sheen = cairo_pattern_create_linear(hx - hw, 0, hx + hw, 0);
        stop(sheen, 0.0, hex(0xffffff), 0.0);
        stop(sheen, 0.5, hex(0xffffff), 0.18);
        stop(sheen, 1.0, hex(0xffffff), 0.0);
        for (int i = 0; i < l.discs; ++i) {
            const double y_top = l.top + pitch * i;
            const double y_bottom = y_top + pitch - (i == l.discs - 1 ? 0.0 : l.gap);
            disc_side(cr, l, y_top, y_bottom);
            cairo_save(cr);
            cairo_clip(cr);
            cairo_rectangle(cr, hx - hw, 0, 2 * hw, y_bottom + l.ry * 2);
            cairo_set_source(cr, sheen);
            cairo_fill(cr);
            cairo_restore(cr);
        }
        cairo_pattern_destroy(sheen);
    }

    // The outline keeps the silhouette legible on light panel backgrounds.
    silhouette(cr, l);
    cairo_set_line_width(cr, l.outline);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    set(cr, kOutline, 0.85);
    cairo_stroke(cr);

    ellipse(cr, l.cx, l.top, l.rx - l.outline * 0.5, l.ry - l.outline * 0.5);
    cairo_set_line_width(cr, l.outline * 0.75);
    set(cr, kOutline, 0.45);
    cairo_stroke(cr);
}

void draw_badge(cairo_t* cr, const Layout& l) {
    // Cutting a transparent moat instead of painting a white ring keeps the
    // badge distinct on dark themes as well as light ones.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_arc(cr, l.badge_x, l.badge_y, l.badge_r + l.badge_cut, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
    cairo_restore(cr);

    const double r = l.badge_r;
    cairo_pattern_t* g = cairo_pattern_create_linear(0, l.badge_y - r, 0, l.badge_y + r);
    stop(g, 0.0, kGreenLight);
    stop(g, 1.0, kGreenDark);
    cairo_arc(cr, l.badge_x, l.badge_y, r, 0, 2 * std::numbers::pi);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    cairo_set_line_width(cr, l.outline);
    set(cr, kGreenEdge, 0.9);
    cairo_stroke(cr);

    const double x = l.badge_x, y = l.badge_y;
    cairo_move_to(cr, x + l.check[0][0] * r, y + l.check[0][1] * r);
    cairo_line_to(cr, x + l.check[1][0] * r, y + l.check[1][1] * r);
    cairo_line_to(cr, x + l.check[2][0] * r, y + l.check[2][1] * r);
    cairo_set_line_width(cr, l.check_w);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    set(cr, hex(0xffffff));
    cairo_stroke(cr);
}

bool render(int size, const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);

    const Layout l = layout_for(size);
    draw_cylinder(cr, l);
    draw_badge(cr, l);

    bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (ok) {
        const cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
        if (st != CAIRO_STATUS_SUCCESS) {
            std::fprintf(stderr, "draw_icon: %s: %s\n", path.c_str(), cairo_status_to_string(st));
            ok = false;
        }
    }
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argc > 0 ? argv[0] : "draw_icon");
        return 2;
    }
    const std::string dir = argv[1];
    for (int size : kSizes) {
        if (!render(size, dir + "/fbconncheck-" + std::to_string(size) + ".png"))
            return 1;
    }
    return 0;
}
