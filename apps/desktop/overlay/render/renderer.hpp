// Drawing with cairo and text with pango over a private fontconfig font set.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/canvas.hpp"
#include "src/frame.hpp"
#include "src/layout.hpp"

typedef struct _FcConfig FcConfig;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;
typedef struct _cairo_surface cairo_surface_t;

namespace lorvek::overlay {

using Reporter = std::function<void(const std::string&)>;

enum class FontScope {
    WithSystem,  // the folder's faces first, the system's for everything else
    FolderOnly,  // only the folder's faces: a pinned set for reproducible pictures
};

// Builds a font set from the ".ttf" files of `dir`; every failure is reported and gives none.
FcConfig* load_font_collection(const std::optional<std::string>& dir, FontScope scope, const Reporter& report);
// True when the folder's own faces hold both families.
bool faces_resolve(FcConfig* fonts);

// Reports when the folder's own faces do not load (the text falls back to the system's).
void report_missing_faces(const std::optional<std::string>& fonts_dir, const Reporter& report);

// A view of the painted pixels: premultiplied ARGB32 in native byte order.
struct SurfaceView {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    std::int32_t width = 0, height = 0;                  // the painted area, top-left of the surface
    std::int32_t surface_width = 0, surface_height = 0;  // the whole surface
};

class Renderer : public TextMeasure {
public:
    static std::expected<std::unique_ptr<Renderer>, std::string> create(const std::optional<std::string>& fonts_dir,
                                                                        const Reporter& report,
                                                                        FontScope scope = FontScope::WithSystem);
    ~Renderer() override;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    double measure(std::string_view text, const TextStyle& style, double scale) override;
    std::optional<TextBlock> text_block(std::string_view text, const TextStyle& style, double scale,
                                        std::optional<double> max_width);
    bool faces_resolve() const { return overlay::faces_resolve(fonts_); }

    // Paints the layout into the surface, growing it when needed.
    std::expected<SurfaceView, std::string> paint(const Frame& frame, const Layout& layout);
    std::optional<SurfaceSize> surface_size() const { return surface_size_; }

private:
    Renderer() = default;
    FcConfig* fonts_ = nullptr;
    PangoFontMap* font_map_ = nullptr;
    PangoContext* context_ = nullptr;
    cairo_surface_t* surface_ = nullptr;
    std::optional<SurfaceSize> surface_size_;
};

// Writes the painted area of a view as a PNG file (unpremultiplied by cairo's writer).
std::expected<void, std::string> write_png(const SurfaceView& view, const std::string& path);

}  // namespace lorvek::overlay
