/*
 * Draws overlay frames into an in-memory cairo surface, with text laid out by Pango from the
 * overlay's own font files. Renderer::create loads the fonts and builds the Pango context that
 * every later text layout uses. For each frame, paint makes sure the surface is large enough,
 * clears the box and hands a CairoCanvas to paint_layout, whose text requests come back to
 * Renderer::text_block. Measuring and drawing share the same laid-out block, so the two agree on
 * its width. The returned view borrows the renderer's pixels, which the next paint overwrites.
 */
#include "render/renderer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/painters.hpp"

namespace lorvek::overlay {
namespace {

// No box is wider than its display, and this many bytes of text are wider than any display at the
// smallest size; laying out more would only cost time.
constexpr std::size_t kMaxTextBytes = 4096;

// Pango wants valid UTF-8 without NUL characters; frames carry valid UTF-8, so only NULs and an
// over-long tail need care.
std::string drawable_text(std::string_view text) {
    // The size test also guarantees that text[cut] exists. Stepping back over continuation bytes
    // avoids splitting a character: if a three-byte one starts at 4094, bytes 4096 and 4095 are
    // skipped and the cut lands at 4094.
    if (text.size() > kMaxTextBytes) {
        std::size_t cut = kMaxTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The replacement character takes three bytes for one, so the result can be longer than
        // kMaxTextBytes.
        if (c == '\0') out += "\uFFFD";
        else out += c;
    }
    return out;
}

const char* const kFallbackTail = " \u2014 drawing with fallbacks";

// The caller owns the returned options and must destroy them.
cairo_font_options_t* text_options() {
    // No hinting, so a text measures the same at every position and scale.
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    return o;
}

// TrueType, and WOFF (the same faces in a compressed wrapper, as web font packages ship them).
bool has_ttf_extension(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    // The length counts the dot: ".ttf" is 4 and ".woff" is 5, while ".woff2" is 6 and is left
    // out.
    if (ext.size() != 4 && ext.size() != 5) return false;
    std::string e = ext.substr(1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return e == "ttf" || e == "woff";
}

// A laid-out text: the pango layout plus the tracking this program adds after each character.
struct PangoText {
    PangoLayout* layout = nullptr;
    double tracking = 0;  // device pixels after each character
    ~PangoText() {
        if (layout) g_object_unref(layout);
    }
};

// Number of characters (glyph clusters) on the layout's lines; tracking follows each one.
int cluster_count(PangoLayout* layout) {
    int n = 0;
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
        // Pango ends each line with a null run. In a do-while, continue still evaluates the
        // condition, so the iterator moves on to the next line.
        if (!run) continue;
        PangoGlyphString* g = run->glyphs;
        // A cluster ends at the last glyph or just before one that starts a new cluster. Three
        // glyphs with start flags 1, 0, 1 count as 2, so a letter and its separate accent get
        // tracking once.
        for (int i = 0; i < g->num_glyphs; ++i)
            if (i + 1 == g->num_glyphs || g->glyphs[i + 1].attr.is_cluster_start) ++n;
    } while (pango_layout_iter_next_run(it));
    pango_layout_iter_free(it);
    return n;
}

struct Metrics {
    double width, height, top;
};

Metrics metrics_of(const PangoText& t) {
    PangoRectangle logical;
    pango_layout_get_extents(t.layout, nullptr, &logical);
    double w = logical.width / double(PANGO_SCALE);
    // The space after the last character counts too, matching what draw_text adds: 5 characters at
    // a tracking of 2 pixels widen the text by 10.
    if (t.tracking != 0) w += t.tracking * cluster_count(t.layout);
    return {w, logical.height / double(PANGO_SCALE), logical.y / double(PANGO_SCALE)};
}

class CairoCanvas final : public Canvas {
public:
    CairoCanvas(cairo_t* cr, Renderer& renderer) : cr_(cr), renderer_(renderer) {}

    void set_translation(double x, double y) override {
        // Resetting the matrix first makes each translation absolute, so successive calls don't
        // add up.
        cairo_identity_matrix(cr_);
        cairo_translate(cr_, static_cast<float>(x), static_cast<float>(y));
    }
    // Drawing goes to a separate group until pop_layer, so overlapping shapes fade as one picture
    // instead of showing through each other. Layers nest, hence the stack of opacities.
    void push_layer(double opacity) override {
        opacity_.push_back(opacity);
        cairo_push_group(cr_);
    }
    void pop_layer() override {
        if (opacity_.empty()) return;
        // Popping the group also restores the graphics state saved when it was pushed, so a
        // translation set inside the layer ends with it.
        cairo_pop_group_to_source(cr_);
        cairo_paint_with_alpha(cr_, opacity_.back());
        opacity_.pop_back();
    }
    void fill_rect(double x, double y, double w, double h, Color c, double alpha) override {
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha);
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
    }
    void fill_circle(double cx, double cy, double r, Color c, double alpha) override {
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha);
        // cairo_arc joins the current point to the start of the arc with a line. A move_to left
        // over from drawing text would otherwise add a stray wedge to the circle.
        cairo_new_path(cr_);
        cairo_arc(cr_, cx, cy, r, 0, 2 * M_PI);
        cairo_fill(cr_);
    }
    std::optional<TextBlock> text_block(std::string_view text, const TextStyle& style, double scale,
                                        std::optional<double> max_width) override {
        return renderer_.text_block(text, style, scale, max_width);
    }
    void draw_text(const TextBlock& block, double x, double y, Color c, double alpha) override {
        // The cast relies on the block having come from Renderer::text_block, which stores a
        // PangoText behind the untyped pointer.
        const auto* t = static_cast<const PangoText*>(block.impl.get());
        if (!t) return;
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha);
        if (t->tracking == 0) {
            cairo_move_to(cr_, x, y);
            pango_cairo_show_layout(cr_, t->layout);
            return;
        }
        // Tracked text is drawn glyph string by glyph string with the extra space after each character.
        const int extra = static_cast<int>(std::lround(t->tracking * PANGO_SCALE));
        PangoLayoutIter* it = pango_layout_get_iter(t->layout);
        PangoLayoutLine* line = nullptr;
        double pen = 0;
        do {
            PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
            if (!run) continue;
            // On a new line the pen goes back to the left edge of that line's first run; within a
            // line it carries on from the previous run.
            if (pango_layout_iter_get_line_readonly(it) != line) {
                line = pango_layout_iter_get_line_readonly(it);
                PangoRectangle r;
                pango_layout_iter_get_run_extents(it, nullptr, &r);
                pen = r.x / double(PANGO_SCALE);
            }
            double baseline = pango_layout_iter_get_baseline(it) / double(PANGO_SCALE);
            // The run belongs to the layout, which may be drawn again, so the widening is done on
            // a copy. Changing it in place would add the tracking once more on every draw.
            PangoGlyphString* g = pango_glyph_string_copy(run->glyphs);
            for (int i = 0; i < g->num_glyphs; ++i)
                if (i + 1 == g->num_glyphs || g->glyphs[i + 1].attr.is_cluster_start) g->glyphs[i].geometry.width += extra;
            cairo_move_to(cr_, x + pen, y + baseline);
            pango_cairo_show_glyph_string(cr_, run->item->analysis.font, g);
            // The widths already include the extra space: two 8-pixel characters with a tracking
            // of 2 move the pen by 20.
            pen += pango_glyph_string_get_width(g) / double(PANGO_SCALE);
            pango_glyph_string_free(g);
        } while (pango_layout_iter_next_run(it));
        pango_layout_iter_free(it);
    }

private:
    cairo_t* cr_;
    Renderer& renderer_;
    std::vector<double> opacity_;
};

}  // namespace

// Returns a configuration the caller must destroy, or null when the fonts can't be used. Every
// null except the one for an absent directory setting is reported first.
FcConfig* load_font_collection(const std::optional<std::string>& dir, FontScope scope, const Reporter& report) {
    if (!dir) return nullptr;
    std::error_code ec;
    std::filesystem::directory_iterator entries(*dir, ec);
    if (ec) {
        report("cannot read " + *dir + ": " + ec.message());
        return nullptr;
    }
    std::vector<std::filesystem::path> kept;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A listing that fails part way still leaves the files found so far in use.
        if (ec) break;
        if (has_ttf_extension(it->path())) kept.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the load order and the reports the same on
    // every run.
    std::sort(kept.begin(), kept.end());
    if (kept.empty()) {
        report("no .ttf in " + *dir + kFallbackTail);
        return nullptr;
    }
    // WithSystem starts from the machine's fontconfig setup and its fonts; otherwise the
    // configuration starts empty and only the files added below are found.
    FcConfig* config = scope == FontScope::WithSystem ? FcInitLoadConfigAndFonts() : FcConfigCreate();
    if (!config) {
        report(std::string("cannot load the overlay's fonts: fontconfig could not start") + kFallbackTail);
        return nullptr;
    }
    // A file that can't be read, or a directory with a font's extension, gives up the whole set. A
    // readable file that isn't a font is only reported and skipped, so the result may hold fewer
    // faces than files.
    for (const auto& path : kept) {
        struct stat st {};
        const char* why = nullptr;
        // The || stops at the first failing call, so errno still belongs to that call when it is
        // read.
        if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) why = std::strerror(errno);
        else if (S_ISDIR(st.st_mode)) why = std::strerror(EISDIR);
        if (why) {
            report("cannot load the overlay's fonts: " + path.string() + ": " + why + kFallbackTail);
            FcConfigDestroy(config);
            return nullptr;
        }
        int count = 0;
        // The pattern only proves that FreeType can open the first face; it is dropped at once and
        // fontconfig reads the file again below.
        FcPattern* probe = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, &count);
        if (!probe) {
            report(path.string() + " is not a font: FreeType cannot read it");
            continue;
        }
        FcPatternDestroy(probe);
        if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str())))
            report(path.string() + " is not a font: fontconfig refused it");
    }
    return config;
}

bool faces_resolve(FcConfig* fonts) {
    if (!fonts) return false;
    // Looks only at the fonts added from files, so a system font with the same family name doesn't
    // count. The set belongs to the configuration and is not freed here.
    FcFontSet* set = FcConfigGetFonts(fonts, FcSetApplication);
    if (!set) return false;
    auto holds = [&](const char* family) {
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* name = nullptr;
            // A face can carry several family names, for instance one per language, so each is
            // tried until fontconfig has no more. The comparison is exact, including case.
            for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n)
                if (std::strcmp(reinterpret_cast<const char*>(name), family) == 0) return true;
        }
        return false;
    };
    return holds(kCondensedFamily) && holds(kMonoFamily);
}

std::expected<std::unique_ptr<Renderer>, std::string> Renderer::create(const std::optional<std::string>& fonts_dir,
                                                                       const Reporter& report, FontScope scope) {
    std::unique_ptr<Renderer> r(new Renderer());
    // Null is accepted here: the font map then keeps fontconfig's default configuration and text
    // is drawn with fallback faces.
    r->fonts_ = load_font_collection(fonts_dir, scope, report);
    // A new map rather than Pango's shared default, so the configuration set below affects this
    // renderer alone.
    r->font_map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!r->font_map_) return std::unexpected(std::string("pango has no FreeType font map"));
    if (r->fonts_) {
        // The font map takes its own reference.
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(r->font_map_), r->fonts_);
    }
    r->context_ = pango_font_map_create_context(r->font_map_);
    if (!r->context_) return std::unexpected(std::string("pango could not make a context"));
    cairo_font_options_t* o = text_options();
    // The context copies the options, which is why they can be destroyed right after.
    pango_cairo_context_set_font_options(r->context_, o);
    cairo_font_options_destroy(o);
    // Rounded positions would snap advances to whole pixels and undo the unhinted metrics chosen
    // in text_options.
    pango_context_set_round_glyph_positions(r->context_, FALSE);
    // Fixed, so shaping and font choice don't vary with the user's locale.
    pango_context_set_language(r->context_, pango_language_from_string("en-us"));
    return r;
}

// Releases in the reverse order of creation. Each test matters because create can fail half way
// and destroy a renderer with only some members set.
Renderer::~Renderer() {
    if (surface_) cairo_surface_destroy(surface_);
    if (context_) g_object_unref(context_);
    if (font_map_) g_object_unref(font_map_);
    if (fonts_) FcConfigDestroy(fonts_);
}

std::optional<TextBlock> Renderer::text_block(std::string_view text, const TextStyle& style, double scale,
                                              std::optional<double> max_width) {
    const double px_size = scale * style.size;
    // A zero, negative, infinite or NaN size yields no block, which measure turns into a width of
    // 0.
    if (!std::isfinite(px_size) || px_size <= 0) return std::nullopt;
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, style.mono ? kMonoFamily : kCondensedFamily);
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(style.weight));
    pango_font_description_set_style(desc, PANGO_STYLE_NORMAL);
    pango_font_description_set_stretch(desc, PANGO_STRETCH_NORMAL);
    // Absolute size means device pixels, not points, so no screen resolution enters into it. Pango
    // counts in units of 1/1024 pixel: 12 pixels become 12288.
    pango_font_description_set_absolute_size(desc, px_size * PANGO_SCALE);

    // The layout copies both the description and the text, so desc can be freed at the end and
    // prefix_text reused between trials.
    auto make = [&](std::string_view s) {
        auto t = std::make_shared<PangoText>();
        t->layout = pango_layout_new(context_);
        pango_layout_set_font_description(t->layout, desc);
        pango_layout_set_text(t->layout, s.data(), static_cast<int>(s.size()));
        // Style tracking is a fraction of the font size: 0.05 at 20 pixels gives 1 pixel after
        // each character.
        t->tracking = px_size * style.tracking;
        return t;
    };
    auto block = [](std::shared_ptr<PangoText> t) {
        Metrics m = metrics_of(*t);
        // The untyped pointer shares ownership with the PangoText, so the layout lives as long as
        // any copy of the block.
        return TextBlock{std::shared_ptr<const void>(t, t.get()), m.width, m.height, m.top};
    };

    const std::string drawable = drawable_text(text);
    std::shared_ptr<PangoText> whole = make(drawable);
    TextBlock result = block(whole);
    // A negative limit counts as 0. Text that fits keeps its first layout, and only wider text
    // pays for the search below.
    if (max_width && result.width > std::max(*max_width, 0.0)) {
        // Character trimming with an ellipsis: the longest prefix that fits together with the sign.
        const double limit = std::max(*max_width, 0.0);
        int n_attrs = 0;
        const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(whole->layout, &n_attrs);
        std::vector<std::size_t> cuts;  // byte offsets of character boundaries, ascending
        const char* base = pango_layout_get_text(whole->layout);
        const char* p = base;
        // Pango gives one attribute more than there are characters, for the end of the text. The
        // loop skips it, as the full text is already known to be too wide.
        for (int i = 0; i < n_attrs - 1; ++i) {
            // Cutting only at cursor positions keeps a letter with its combining marks: for "e", a
            // two-byte accent and "x", the cuts are 0 and 3, not 1.
            if (attrs[i].is_cursor_position) cuts.push_back(static_cast<std::size_t>(p - base));
            p = g_utf8_next_char(p);
        }
        std::string prefix_text;
        auto trimmed = [&](std::size_t k) {
            prefix_text.assign(base, cuts[k]);
            prefix_text += "\u2026";
            return make(prefix_text);
        };
        std::shared_ptr<PangoText> best;
        TextBlock best_block{};
        // Binary search that takes a longer prefix to be wider. With cuts 0 to 4 and room for
        // three letters, it tries 2 (fits), 4 (too wide) and 3 (fits), and keeps 3.
        std::size_t lo = 0, hi = cuts.size();  // candidates cuts[0..hi)
        while (lo < hi) {
            std::size_t mid = (lo + hi) / 2;
            auto t = trimmed(mid);
            TextBlock b = block(t);
            if (b.width <= limit) {
                best = t;
                best_block = b;
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // If not even the ellipsis alone fits, the block is an empty text, which has no width but
        // still a line height.
        if (best) result = best_block;
        else result = block(make(""));
    }
    pango_font_description_free(desc);
    return result;
}

double Renderer::measure(std::string_view text, const TextStyle& style, double scale) {
    auto b = text_block(text, style, scale, std::nullopt);
    return b ? b->width : 0.0;
}

// The view points into surface_ and holds only until the next paint or the renderer's end. On an
// error no view is returned.
std::expected<SurfaceView, std::string> Renderer::paint(const Frame& frame, const Layout& layout) {
    const std::int32_t w = layout.box.width, h = layout.box.height;
    SurfaceSize want = grown_surface(surface_size_, w, h);
    if (!surface_size_ || !(want == *surface_size_)) {
        // The new surface is made before the old one goes, so a failure leaves the old surface and
        // its recorded size intact. Cairo reports failure through the status, not a null pointer,
        // and the failed surface is still destroyed.
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, want.width, want.height);
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
            std::string why = cairo_status_to_string(cairo_surface_status(s));
            cairo_surface_destroy(s);
            return std::unexpected("cannot make a " + std::to_string(want.width) + "x" + std::to_string(want.height) +
                                   " surface: " + why);
        }
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = s;
        surface_size_ = want;
    }
    cairo_t* cr = cairo_create(surface_);
    // The surface may be larger than the box. Clearing and drawing are confined to the box, so
    // pixels outside it can be stale and must not be read as part of the frame.
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    // SOURCE replaces the pixels with transparency; painting a fully transparent colour with OVER
    // would leave the previous frame in place.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    {
        CairoCanvas canvas(cr, *this);
        paint_layout(canvas, frame, layout);
    }
    // Cairo keeps the first error in the context and ignores later drawing, so one check covers
    // the whole paint. It has to be read before the context is destroyed.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    // Cairo requires a flush before its pixel memory is read directly.
    cairo_surface_flush(surface_);
    if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(status)));
    SurfaceView v;
    v.data = cairo_image_surface_get_data(surface_);
    // Rows are spaced by the surface's width, not the box's: a 300-pixel box on a 512-pixel
    // surface has a stride of 2048 bytes at 4 bytes per pixel.
    v.stride = cairo_image_surface_get_stride(surface_);
    v.width = w;
    v.height = h;
    v.surface_width = surface_size_->width;
    v.surface_height = surface_size_->height;
    return v;
}

std::expected<void, std::string> write_png(const SurfaceView& view, const std::string& path) {
    // Wraps the caller's pixels without copying, so destroying the wrapper leaves them alone. The
    // cast is needed for cairo's signature; writing the PNG only reads them. Passing the box width
    // with the surface's stride leaves out the spare columns.
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(view.data), CAIRO_FORMAT_ARGB32,
                                                             view.width, view.height, view.stride);
    cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(st)));
    return {};
}

void report_missing_faces(const std::optional<std::string>& fonts_dir, const Reporter& report) {
    // Builds a renderer just for this check and drops it. If create fails, its error is not passed
    // to report; problems met while loading the files have already been reported by create.
    if (auto renderer = Renderer::create(fonts_dir, report); renderer && !(*renderer)->faces_resolve())
        report("the overlay's own faces did not load; text will fall back");
}

}  // namespace lorvek::overlay
