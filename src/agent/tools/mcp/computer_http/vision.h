// Vision coordinate scaling: screenshots reach a vision model downscaled to
// at most 1568 pixels on the longer side, so the model reads pixels off a
// smaller image than the host captured. These functions keep the shown and
// native sizes of each kind of capture, refuse pixel clicks outside the
// image the model saw, map the model's pixels back to native ones, and
// rewrite a capture's reported size to the one the model sees.
//
// State: the snapshot cache (each window's `vision`) and the sizes of the
// last desktop and zoom captures, passed in as copies (CaptureSizes).
// Called by the action pipeline and targeting::enforce_click_safety.
// Thread-safe; the rewrite expression is compiled once.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_VISION_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_VISION_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/strict.h"
#include "src/agent/tools/mcp/computer_http/snapshot.h"
#include "src/agent/vision_scale.h"

namespace tolvo::agent::tools::mcp::computer_http::vision {

using vision_scale::VisionDims;

// The sizes of the last get_desktop_state and zoom images.
struct CaptureSizes {
  std::optional<VisionDims> desktop;
  std::optional<VisionDims> zoom;
};

// The shown size of a native capture: the 1568-pixel rule.
VisionDims predicted_dims(double native_width, double native_height);

// True when the shown size differs from the native one by more than half a
// pixel in either side.
bool scaling_in_force(const VisionDims& dims);

// The first size pair of (screenshot_, png_, image_)(width, height) with
// both values numbers above 0; none otherwise.
std::optional<VisionDims> vision_dims_from_structured(const json::OrderedJson& structured);

// The size of a content array's first image (base64, a data: prefix allowed),
// read from its PNG or JPEG header.
std::optional<VisionDims> vision_dims_from_content(const json::OrderedJson* content);

// Sets the window's `vision` from the content when the structured content
// names a cached window whose `vision` is still empty.
void fill_snapshot_vision_from_content(SnapshotStore& cache, const json::OrderedJson* structured,
                                       const json::OrderedJson* content);

// The size of the image the model read the coordinates off: the zoom's for
// from_zoom, the desktop's for scope "desktop" without a window, else the
// named window's.
std::optional<VisionDims> resolve_pixel_vision_dims(SnapshotStore& cache, const CaptureSizes& captures,
                                                    const json::OrderedJson& args, bool from_zoom);

// The refusal of a pixel point outside the shown image; none otherwise.
std::optional<std::string> check_pixel_bounds(SnapshotStore& cache, const CaptureSizes& captures,
                                              const json::OrderedJson& args);

// The arguments with the pixel coordinates of click, double_click,
// right_click, scroll, drag and zoom mapped to native pixels (as floats).
json::OrderedJson scale_model_pixels_to_native(SnapshotStore& cache, const CaptureSizes& captures,
                                               std::string_view action, json::OrderedJson args);

// The sizes that apply to a capture's result.
std::optional<VisionDims> vision_dims_for_rewrite(std::string_view action, SnapshotStore& cache,
                                                  const CaptureSizes& captures, const json::OrderedJson* structured);

// The result text with its size keys set to the shown size and, unless it
// mentions "vision_downscale", a note on the scaling.
std::string rewrite_screenshot_dims_for_vision(std::string_view text, const VisionDims& dims);

// The shrink factor: the larger native side over the larger shown side
// (1.0 when that is not positive).
double shrink_factor(const VisionDims& dims);

}  // namespace tolvo::agent::tools::mcp::computer_http::vision

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_VISION_H_
