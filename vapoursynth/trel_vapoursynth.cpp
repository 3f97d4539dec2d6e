// SPDX-License-Identifier: MIT
// trel.so for VapourSynth: the function trel.Denoise, libtrel's filter on
// RGB24 and RGBS clips.
//
//   trel.Denoise(clip clip[, int levels=3, float threshold=10.0,
//                string colour="opponent", int device=-2, int radius=0,
//                string noise, string noise_file, float noise_scale=1.0])
//
// levels (1 to 16), threshold (grey levels of 0 to 255, finite, 0 or more)
// and colour ("opponent" or "rgb") are the library's parameters, as
// brisel-frames' --levels, --threshold and --colour take them: on RGB24 a
// frame is brisel-frames' picture byte for byte (the library's byte rule,
// trel_filter_colour8). An RGBS clip's values, 0 to 1, are filtered as grey
// levels 0 to 255, times 255 and back. device is the OpenCL device as
// brisel-frames' --device counts them, -1 for the library's CPU path, or
// -2 (the default, TREL_DEVICE_AUTO) for the library's choice: the first
// device that is not a CPU, else its CPU path.
// radius (0 to 3) filters frame n with frames n - radius to n + radius,
// fewer at the clip's ends (the library's time radius, brisel-frames'
// --radius); 0, the default, each frame on its own.
// noise="auto" filters each frame for the noise model estimated from it
// (the library's trel_estimate_noise_model in `colour`; brisel-frames'
// --noise auto, byte for byte on RGB24, an RGBS frame estimated from its
// values as bytes), instead of a threshold; a frame too flat or too small
// to tell its noise from is passed on as it is. noise_file="FILE" filters
// every frame for the model in FILE (brisel-frames --estimate --save FILE;
// its colours are the filter's, and a colour given must be the same).
// noise_scale (finite, 0 or more) multiplies the model's deviations. A model
// is taken without threshold and radius.
// Any other format, a clip whose format or size varies, or a value out of
// its range is refused when the function is called, by name.
//
// Threads: the filter is fmParallel. An instance keeps a pool of library
// contexts, the first made when the function is called; a frame takes one
// for its call (made when none is free, so there are at most as many as the
// core runs frames of the instance at once) and puts it back, so a context is used by one thread at
// a time, as the library asks, and instances share none. Each context does its work on the thread
// the core gave the frame (the core's threads are the parallelism). Messages: the library's errors
// go to the core's log, and its warning that a context filters on the CPU path, once an instance.
//
// Nothing is thrown out of a callback: a frame that cannot be filtered is
// the core's frame error, with the library's reason.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <VapourSynth4.h>

#include "noise_model_file.h"
#include "trel.h"

namespace {

struct context_deleter {
    void operator()(trel_context* context) const { trel_context_destroy(&context); }
};
using context_handle = std::unique_ptr<trel_context, context_deleter>;

// Set on a thread while it estimates a frame's noise: a frame too flat to
// tell is a result, which the library's log would say as an error.
thread_local bool estimating = false;

// The core's log for the library's messages: errors, and the first warning
// of an instance (that a context filters on the CPU path, which each of its
// contexts would say once).
struct instance_log {
    VSCore* core;
    const VSAPI* vsapi;
    std::atomic<bool> warned{false};

    static void receive(void* user, std::int32_t level, const char* message) {
        auto* self = static_cast<instance_log*>(user);
        if (estimating) return;
        if (level == TREL_LOG_WARN && self->warned.exchange(true)) return;
        const std::string line = std::string("trel.Denoise: ") + message;
        self->vsapi->logMessage(level == TREL_LOG_ERROR ? mtCritical : mtWarning, line.c_str(),
                                self->core);
    }
};

// An instance's contexts that no frame holds. A frame takes one, or makes
// one when none is free, and gives it back when its call is done.
class context_pool {
public:
    context_pool(std::int32_t device, instance_log* log) : device_(device), log_(log) {}

    // A context of the instance's options; null, with `result` the
    // library's code, when none can be made.
    context_handle take(int& result) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                context_handle context = std::move(idle_.back());
                idle_.pop_back();
                result = TREL_OK;
                return context;
            }
        }
        trel_options options;
        trel_options_default(&options);
        options.device = device_;
        options.threads = 1;
        options.log = &instance_log::receive;
        options.log_user = log_;
        options.log_level = TREL_LOG_WARN;
        trel_context* made = nullptr;
        result = trel_context_create(&options, &made);
        return context_handle(made);
    }

    // Throws std::bad_alloc when the pool cannot grow; the context is then
    // freed.
    void give_back(context_handle context) {
        const std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(context));
    }

private:
    const std::int32_t device_;
    instance_log* const log_;
    std::mutex mutex_;
    std::vector<context_handle> idle_;
};

// One trel.Denoise: its source, its parameters and its contexts. The log
// goes before the pool, so it outlives every context that logs to it.
struct instance {
    instance(VSNode* source, const VSVideoInfo& info, const trel_params& params, bool estimated,
             std::int32_t device, VSCore* core, const VSAPI* vsapi)
        : source(source),
          info(info),
          params(params),
          estimated(estimated),
          log{core, vsapi},
          pool(device, &log) {}

    VSNode* source;
    VSVideoInfo info;
    trel_params params;
    bool estimated;  // noise="auto": each frame's own model
    instance_log log;
    context_pool pool;
};

// The library's call on frame `current` of `window` (`count` frames, the
// source's frames around it): RGB24 straight from the source's planes into
// the frame's, RGBS times 255 into float planes (the current frame's in the
// output frame's), filtered there and back to 0..1. A window of one frame
// is the library's call without a window, exactly.
int filter_frame(const instance& self, const trel_params& params, trel_context* context,
                 const VSFrame* const* window, int count, int current, VSFrame* out,
                 const VSAPI* vsapi) {
    const int width = self.info.width;
    const int height = self.info.height;
    std::vector<std::array<const std::uint8_t*, 3>> in_planes(static_cast<std::size_t>(count));
    std::vector<std::array<std::size_t, 3>> in_strides(static_cast<std::size_t>(count));
    std::uint8_t* out_planes[3];
    std::size_t out_strides[3];
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < count; ++i) {
            in_planes[i][c] = vsapi->getReadPtr(window[i], c);
            in_strides[i][c] = static_cast<std::size_t>(vsapi->getStride(window[i], c));
        }
        out_planes[c] = vsapi->getWritePtr(out, c);
        out_strides[c] = static_cast<std::size_t>(vsapi->getStride(out, c));
    }
    if (self.info.format.sampleType == stInteger) {
        return trel_filter_colour8_window(
            context, &params, width, height,
            reinterpret_cast<const std::uint8_t* const(*)[3]>(in_planes.data()),
            reinterpret_cast<const std::size_t(*)[3]>(in_strides.data()), count, current,
            out_planes, out_strides);
    }
    // The neighbours' grey levels in planes of their own, width floats a row.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<float> neighbours(3 * size * static_cast<std::size_t>(count - 1));
    std::vector<std::array<float*, 3>> planes(static_cast<std::size_t>(count));
    std::vector<std::array<std::size_t, 3>> strides(static_cast<std::size_t>(count));
    for (int i = 0, other = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (i == current) {
                planes[i][c] = reinterpret_cast<float*>(out_planes[c]);
                strides[i][c] = out_strides[c];
            } else {
                planes[i][c] = neighbours.data() + (3 * other + c) * size;
                strides[i][c] = static_cast<std::size_t>(width) * sizeof(float);
            }
            for (int y = 0; y < height; ++y) {
                const auto* from =
                    reinterpret_cast<const float*>(in_planes[i][c] + y * in_strides[i][c]);
                auto* to = reinterpret_cast<float*>(reinterpret_cast<std::uint8_t*>(planes[i][c]) +
                                                    y * strides[i][c]);
                for (int x = 0; x < width; ++x) to[x] = 255.0f * from[x];
            }
        }
        if (i != current) ++other;
    }
    const int result = trel_filter_colour_window(
        context, &params, width, height, reinterpret_cast<float* const(*)[3]>(planes.data()),
        reinterpret_cast<const std::size_t(*)[3]>(strides.data()), count, current);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<float*>(out_planes[c] + y * out_strides[c]);
            for (int x = 0; x < width; ++x) row[x] /= 255.0f;
        }
    }
    return result;
}

// The noise model of `frame` in the instance's colours, its values as
// packed bytes (RGBS times 255, rounded and clipped): TREL_OK, or the
// library's code (TREL_ERROR_NOT_ESTIMABLE for a frame too flat or small).
int estimate_frame(const instance& self, trel_context* context, const VSFrame* frame,
                   const VSAPI* vsapi, trel_noise_model& model) {
    const int width = self.info.width;
    const int height = self.info.height;
    std::vector<std::uint8_t> packed(std::size_t{3} * static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(height));
    for (int c = 0; c < 3; ++c) {
        const std::uint8_t* plane = vsapi->getReadPtr(frame, c);
        const std::size_t stride = static_cast<std::size_t>(vsapi->getStride(frame, c));
        for (int y = 0; y < height; ++y) {
            std::uint8_t* to = packed.data() + std::size_t{3} * static_cast<std::size_t>(width) * y;
            if (self.info.format.sampleType == stInteger) {
                for (int x = 0; x < width; ++x) to[3 * x + c] = plane[y * stride + x];
            } else {
                const auto* row = reinterpret_cast<const float*>(plane + y * stride);
                for (int x = 0; x < width; ++x) {
                    const float grey = std::round(255.0f * row[x]);
                    to[3 * x + c] = static_cast<std::uint8_t>(
                        grey > 255.0f ? 255.0f : (grey >= 0.0f ? grey : 0.0f));
                }
            }
        }
    }
    const trel_packed_picture picture = {width, height, TREL_FORMAT_RGB24, packed.data(),
                                         std::size_t{3} * static_cast<std::size_t>(width)};
    estimating = true;
    const int result = trel_estimate_noise_model(context, self.params.colour, &picture, 1, &model);
    estimating = false;
    return result;
}

// `in` into `out` unchanged, plane by plane.
void copy_frame(const instance& self, const VSFrame* in, VSFrame* out, const VSAPI* vsapi) {
    const std::size_t row = static_cast<std::size_t>(self.info.width) *
                            static_cast<std::size_t>(self.info.format.bytesPerSample);
    for (int c = 0; c < 3; ++c) {
        const std::uint8_t* from = vsapi->getReadPtr(in, c);
        std::uint8_t* to = vsapi->getWritePtr(out, c);
        const std::ptrdiff_t in_stride = vsapi->getStride(in, c);
        const std::ptrdiff_t out_stride = vsapi->getStride(out, c);
        for (int y = 0; y < self.info.height; ++y)
            std::memcpy(to + y * out_stride, from + y * in_stride, row);
    }
}

// The frames frame n is filtered with: n - radius to n + radius, within the
// clip.
struct frame_window {
    int first, last;
    frame_window(int n, const instance& self) {
        first = n > self.params.radius ? n - self.params.radius : 0;
        last = n + self.params.radius < self.info.numFrames ? n + self.params.radius
                                                            : self.info.numFrames - 1;
        if (last < n) last = n;
    }
};

const VSFrame* VS_CC denoise_frame(int n, int reason, void* data, void**,
                                   VSFrameContext* frame_context, VSCore* core,
                                   const VSAPI* vsapi) {
    auto* self = static_cast<instance*>(data);
    const frame_window frames(n, *self);
    if (reason == arInitial) {
        for (int i = frames.first; i <= frames.last; ++i)
            vsapi->requestFrameFilter(i, self->source, frame_context);
        return nullptr;
    }
    if (reason != arAllFramesReady) return nullptr;
    // Held until the end of the call, each freed once.
    struct frames_held {
        const VSAPI* vsapi;
        std::vector<const VSFrame*> frames;
        ~frames_held() {
            for (const VSFrame* frame : frames) vsapi->freeFrame(frame);
        }
    } window{vsapi, {}};
    const VSFrame* in = nullptr;
    VSFrame* out = nullptr;
    std::string failure;
    try {
        for (int i = frames.first; i <= frames.last; ++i) {
            window.frames.push_back(nullptr);
            window.frames.back() = vsapi->getFrameFilter(i, self->source, frame_context);
        }
        in = window.frames[static_cast<std::size_t>(n - frames.first)];
        out =
            vsapi->newVideoFrame(&self->info.format, self->info.width, self->info.height, in, core);
        int result = TREL_OK;
        context_handle context = self->pool.take(result);
        if (context) {
            trel_params params = self->params;
            if (self->estimated) {
                result = estimate_frame(*self, context.get(), in, vsapi, params.noise_model);
                params.use_noise_model = 1;
            }
            if (result == TREL_ERROR_NOT_ESTIMABLE) {
                copy_frame(*self, in, out, vsapi);  // no noise to be seen
                result = TREL_OK;
            } else if (result == TREL_OK) {
                result = filter_frame(*self, params, context.get(), window.frames.data(),
                                      static_cast<int>(window.frames.size()), n - frames.first, out,
                                      vsapi);
            }
            self->pool.give_back(std::move(context));
        }
        if (result < 0) {
            failure = std::string("trel.Denoise: ") + trel_strerror(result) + " (" +
                      trel_result_name(result) + ")";
        }
    } catch (const std::bad_alloc&) {
        failure = "trel.Denoise: out of memory";
    } catch (...) {
        failure = "trel.Denoise: cannot filter the frame";
    }
    if (!failure.empty()) {
        vsapi->freeFrame(out);
        vsapi->setFilterError(failure.c_str(), frame_context);
        return nullptr;
    }
    return out;
}

void VS_CC free_instance(void* data, VSCore*, const VSAPI* vsapi) {
    auto* self = static_cast<instance*>(data);
    vsapi->freeNode(self->source);
    delete self;
}

// noise, noise_file and noise_scale into `params` (and `estimated`, for
// auto), after the others; the reason they are refused, or empty.
std::string read_noise_arguments(const VSMap* in, const VSAPI* vsapi, trel_params& params,
                                 bool& estimated) {
    estimated = false;
    int missing = 0;
    const char* noise = vsapi->mapGetData(in, "noise", 0, &missing);
    if (!missing) {
        if (std::strcmp(noise, "auto") != 0)
            return std::string("noise must be \"auto\", not \"") + noise + "\"";
        estimated = true;
    }
    const char* file = vsapi->mapGetData(in, "noise_file", 0, &missing);
    if (!missing) {
        if (estimated) return "noise=\"auto\" and noise_file conflict: the filter takes one model";
        std::ifstream read(file, std::ios::binary);
        std::ostringstream text;
        if (read) text << read.rdbuf();
        if (!read || read.bad()) return std::string("noise_file ") + file + " cannot be read";
        std::string error;
        trel_noise_model model;
        if (!parse_noise_model(text.str(), model, error))
            return std::string("noise_file ") + file + ": " + error;
        int colour_missing = 0;
        vsapi->mapGetData(in, "colour", 0, &colour_missing);
        if (!colour_missing && model.colour != params.colour)
            return std::string("noise_file ") + file + " is a model in other colours than colour";
        params.colour = model.colour;
        params.noise_model = model;
        params.use_noise_model = 1;
    }
    const double scale = vsapi->mapGetFloat(in, "noise_scale", 0, &missing);
    if (!missing) {
        if (!(scale >= 0.0) || !std::isfinite(static_cast<float>(scale)))
            return "noise_scale must be a finite number, 0 or more, not " + std::to_string(scale);
        if (!estimated && !params.use_noise_model)
            return "noise_scale needs noise=\"auto\" or noise_file";
        params.noise_scale = static_cast<float>(scale);
    }
    if (estimated || params.use_noise_model) {
        vsapi->mapGetFloat(in, "threshold", 0, &missing);
        if (!missing) return "threshold and a noise model conflict: the filter takes one of them";
        if (params.radius > 0) return "radius is not taken with a noise model";
    }
    return {};
}

// The arguments as the library's parameters; the reason they are not, or
// empty.
std::string read_arguments(const VSMap* in, const VSAPI* vsapi, trel_params& params,
                           bool& estimated, std::int32_t& device) {
    trel_params_default(&params);
    params.colour = TREL_COLOUR_OPPONENT;
    int missing = 0;
    const std::int64_t levels = vsapi->mapGetInt(in, "levels", 0, &missing);
    if (!missing) {
        if (levels < 1 || levels > 16) {
            return "levels must be a whole number from 1 to 16, not " + std::to_string(levels);
        }
        params.levels = static_cast<std::int32_t>(levels);
    }
    const double threshold = vsapi->mapGetFloat(in, "threshold", 0, &missing);
    if (!missing) {
        if (!(threshold >= 0.0) || !std::isfinite(static_cast<float>(threshold))) {
            return "threshold must be a finite number of grey levels, 0 or more, not " +
                   std::to_string(threshold);
        }
        params.threshold = static_cast<float>(threshold);
    }
    const char* colour = vsapi->mapGetData(in, "colour", 0, &missing);
    if (!missing) {
        if (std::strcmp(colour, "opponent") == 0) {
            params.colour = TREL_COLOUR_OPPONENT;
        } else if (std::strcmp(colour, "rgb") == 0) {
            params.colour = TREL_COLOUR_RGB;
        } else {
            return std::string("colour must be \"opponent\" or \"rgb\", not \"") + colour + "\"";
        }
    }
    device = TREL_DEVICE_AUTO;
    const std::int64_t asked = vsapi->mapGetInt(in, "device", 0, &missing);
    if (!missing) {
        if (asked < TREL_DEVICE_AUTO || asked > INT32_MAX) {
            return "device must be an OpenCL device's number, -1 for the CPU or -2 for the "
                   "library's choice, not " +
                   std::to_string(asked);
        }
        device = static_cast<std::int32_t>(asked);
    }
    const std::int64_t radius = vsapi->mapGetInt(in, "radius", 0, &missing);
    if (!missing) {
        if (radius < 0 || radius > TREL_MAX_RADIUS) {
            return "radius must be a whole number from 0 to " + std::to_string(TREL_MAX_RADIUS) +
                   ", not " + std::to_string(radius);
        }
        params.radius = static_cast<std::int32_t>(radius);
    }
    return read_noise_arguments(in, vsapi, params, estimated);
}

// The reason `info` is not a clip the filter takes, or empty.
std::string refuse_format(const VSVideoInfo& info, const VSAPI* vsapi) {
    if (info.format.colorFamily == cfUndefined || info.width <= 0 || info.height <= 0) {
        return "the clip's format or size varies; only RGB24 and RGBS clips of one size are taken";
    }
    const VSVideoFormat& format = info.format;
    const bool rgb24 =
        format.colorFamily == cfRGB && format.sampleType == stInteger && format.bitsPerSample == 8;
    const bool rgbs =
        format.colorFamily == cfRGB && format.sampleType == stFloat && format.bitsPerSample == 32;
    if (rgb24 || rgbs) return {};
    char name[32] = "";
    vsapi->getVideoFormatName(&format, name);
    return std::string("the clip is ") + name + "; only RGB24 and RGBS clips are taken";
}

void VS_CC create_denoise(const VSMap* in, VSMap* out, void*, VSCore* core, const VSAPI* vsapi) {
    VSNode* source = vsapi->mapGetNode(in, "clip", 0, nullptr);
    try {
        const VSVideoInfo info = *vsapi->getVideoInfo(source);
        trel_params params;
        std::int32_t device = TREL_DEVICE_AUTO;
        bool estimated = false;
        std::string refusal = refuse_format(info, vsapi);
        if (refusal.empty()) refusal = read_arguments(in, vsapi, params, estimated, device);
        if (!refusal.empty()) {
            vsapi->mapSetError(out, ("Denoise: " + refusal).c_str());
            vsapi->freeNode(source);
            return;
        }
        auto made =
            std::make_unique<instance>(source, info, params, estimated, device, core, vsapi);
        // The first context is made here, on the script's thread: a library
        // that cannot be set up is the call's error, and the device's kernels
        // are built before any frame waits for them.
        int result = TREL_OK;
        context_handle first = made->pool.take(result);
        if (!first) {
            vsapi->mapSetError(out, (std::string("Denoise: the library cannot be set up: ") +
                                     trel_strerror(result) + " (" + trel_result_name(result) + ")")
                                        .c_str());
            vsapi->freeNode(source);
            return;
        }
        made->pool.give_back(std::move(first));
        // With a radius, a frame takes its neighbours too.
        const VSFilterDependency dependency = {source,
                                               params.radius > 0 ? rpGeneral : rpStrictSpatial};
        // The core owns the instance from here, and frees it, with the
        // source, through free_instance.
        vsapi->createVideoFilter(out, "Denoise", &made->info, denoise_frame, free_instance,
                                 fmParallel, &dependency, 1, made.get(), core);
        made.release();
    } catch (...) {
        vsapi->mapSetError(out, "Denoise: out of memory");
        vsapi->freeNode(source);
    }
}

}  // namespace

VS_EXTERNAL_API(void) VapourSynthPluginInit2(VSPlugin* plugin, const VSPLUGINAPI* vspapi) {
    vspapi->configPlugin("org.example.brisel.trel", "trel",
                         "libtrel: block DCT denoiser with Wiener passes and block matching",
                         VS_MAKE_VERSION(TREL_VERSION_MAJOR, TREL_VERSION_MINOR),
                         VAPOURSYNTH_API_VERSION, 0, plugin);
    vspapi->registerFunction("Denoise",
                             "clip:vnode;levels:int:opt;threshold:float:opt;colour:data:opt;"
                             "device:int:opt;radius:int:opt;noise:data:opt;noise_file:data:opt;"
                             "noise_scale:float:opt;",
                             "clip:vnode;", create_denoise, nullptr, plugin);
}
