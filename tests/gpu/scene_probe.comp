#version 450
// Reads the scene shaders' parameter blocks and samples their colormaps, all as
// declared by the generated scene.glsl, into a buffer the test compares with the
// C++ records and colormaps: every member in declaration order (floats as their
// bits), then colormap_rcf and colormap_scientific at t = i/64 − 0.25 for
// i = 0 … 96 (three channels each).
#include "scene.glsl"

layout(local_size_x = 1) in;

layout(std140, set = 0, binding = 0) uniform DetectorParams { DETECTOR_PARAMS_MEMBERS } detector;
layout(std140, set = 0, binding = 1) uniform VolumeParams { VOLUME_PARAMS_MEMBERS } volume;
layout(std140, set = 0, binding = 2) uniform MarkerParams { MARKER_PARAMS_MEMBERS } marker;
layout(std430, set = 0, binding = 3) buffer Probe { uint words[]; } probe;

uint n = 0u;
void put(float v) { probe.words[n++] = floatBitsToUint(v); }
void put(uint v) { probe.words[n++] = v; }
void put(vec3 v) { put(v.x); put(v.y); put(v.z); }
void put(vec4 v) { put(v.x); put(v.y); put(v.z); put(v.w); }
void put(mat4 m) { for (int c = 0; c < 4; ++c) put(m[c]); }

void main() {
    put(detector.view_proj);
    put(detector.detector_pos);
    put(detector.detector_normal);
    put(detector.detector_extent);
    put(detector.max_count);
    put(detector.gamma);
    put(detector.exposure);
    put(detector.use_log_scale);
    put(detector.colormap_mode);

    put(volume.inv_view_proj);
    put(volume.view_proj);
    put(volume.camera_pos);
    put(volume.volume_min);
    put(volume.volume_max);
    put(volume.step_size);
    put(volume.num_steps);
    put(volume.transfer);

    put(marker.view_proj);
    put(marker.position);
    put(marker.color);

    for (uint i = 0u; i <= 96u; ++i) put(colormap_rcf(float(i) / 64.0 - 0.25));
    for (uint i = 0u; i <= 96u; ++i) put(colormap_scientific(float(i) / 64.0 - 0.25));
}
