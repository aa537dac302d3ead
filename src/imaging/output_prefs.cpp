/*
 * Lays the optional render preferences over the given settings and leaves each field whose
 * preference is unset as it was.
 */
#include "imaging/output_prefs.hpp"

namespace tarvosk::imaging {

RenderSettings OutputPrefs::apply(RenderSettings settings) const {
    if (scale) settings.scale = *scale;
    if (colormap) settings.colormap = *colormap;
    if (exposure) settings.exposure = *exposure;
    if (quantity) settings.quantity = *quantity;
    if (axes) settings.axes = *axes;
    return settings;
}

}  // namespace tarvosk::imaging
