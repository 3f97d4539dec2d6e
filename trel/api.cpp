// SPDX-License-Identifier: MIT
// libtrel 1's entry points: contexts, the checks of every argument, the
// result codes. Each entry point is a try block that turns whatever is
// thrown into a result code: no exception leaves this file.

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "noise_model.h"
#include "trel.h"

// Puts a C interface in front of the filter engine. A filtering call first widens an older
// caller's parameters, takes the context through in_context, checks its arguments with checker,
// and then hands the engine views of the caller's own memory. The order of the checks matters,
// because later ones rely on earlier ones: a picture's size is settled before its planes are
// measured, and the measured spans are what the overlap checks compare. The context's mark and
// busy flag are shared between threads, and one call at a time holds a context. Creating and
// destroying contexts stand outside this path.
#define TREL_EXPORT __attribute__((visibility("default")))

// A context: a mark that it is live, whether a call is under way in it, and
// the engine.
struct trel_context {
    // Set while the context lives; a destroyed one holds `dead_mark` (as
    // long as nothing else has taken its memory), anything else is no
    // context at all.
    static constexpr std::uint64_t live_mark = 0x74726c2e6c697665;  // "trl.live"
    static constexpr std::uint64_t dead_mark = 0x74726c2e64656164;  // "trl.dead"

    // The context keeps no logger of its own: in_context asks the engine for it through
    // engine.log().
    trel_context(const trel::logger& log, unsigned threads) : engine(log, threads) {}

    // Read before anything else in the context by call_in::enter and trel_context_destroy, so it
    // has to hold live_mark from construction until destruction begins.
    std::uint64_t mark = live_mark;
    // A second call on a busy context fails at once with TREL_ERROR_BUSY instead of waiting, so
    // threads that filter at the same time need a context each.
    std::atomic<bool> busy{false};
    trel::engine engine;
};

namespace {

using trel::byte_picture;
using trel::float_plane;
using trel::logger;

// The upper limit that checker::params enforces. Its log message spells the 16 out as text, so the
// two have to change together.
constexpr std::int32_t most_levels = 16;
constexpr std::int32_t most_threads = trel::most_threads;

// A context's call under way: marks it busy, and not once it returns.
class call_in {
public:
    explicit call_in(trel_context* context) : context_(context) {}
    // Clears the flag only if this object set it. A call turned away with TREL_ERROR_BUSY also
    // runs this destructor, and without the test it would free the context under the call that
    // still holds it. The release store pairs with the acquire in enter, so the next call, perhaps
    // on another thread, sees what this one wrote to the engine.
    ~call_in() {
        if (taken_) context_->busy.store(false, std::memory_order_release);
    }
    // A copy would carry taken_ along and clear the flag twice, the second time perhaps during
    // someone else's call.
    call_in(const call_in&) = delete;
    call_in& operator=(const call_in&) = delete;

    // TREL_OK when the context is live and free, the call taking it.
    int enter() {
        if (!context_) return TREL_ERROR_NULL_POINTER;
        // The mark is tested before the flag is touched, so a pointer to something that is no
        // context does not get its memory written by the exchange below.
        if (context_->mark != trel_context::live_mark) return TREL_ERROR_INVALID_CONTEXT;
        // Testing and setting are one atomic step: of two threads that arrive together, one gets
        // false back and goes on, the other gets true and leaves. A separate load and store would
        // let both in.
        if (context_->busy.exchange(true, std::memory_order_acquire)) return TREL_ERROR_BUSY;
        taken_ = true;
        return TREL_OK;
    }

private:
    trel_context* context_;
    bool taken_ = false;
};

// Runs `body` on a live, free context, turning what it throws into codes
// said in the context's log: no memory, or a fault of the library's own.
template <typename Body>
int in_context(trel_context* context, const char* call, const Body& body) noexcept {
    // Declared outside the try block so that the context stays taken while the handlers below
    // write to its log, and is given back on each way out, early returns included.
    call_in taken(context);
    const int entered = taken.enter();
    // Nothing is logged for these failures: without a live context there is no log to reach, and a
    // busy one belongs to another call.
    if (entered != TREL_OK) return entered;
    const logger& log = context->engine.log();
    try {
        return body(context->engine, log);
    } catch (const std::bad_alloc&) {
        log.say(TREL_LOG_ERROR, "%s: not enough memory; the picture is left as it was", call);
        return TREL_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& error) {
        log.say(TREL_LOG_ERROR, "%s: %s; the picture is left as it was", call, error.what());
        return TREL_ERROR_INTERNAL;
    } catch (...) {
        log.say(TREL_LOG_ERROR, "%s: an unknown fault; the picture is left as it was", call);
        return TREL_ERROR_INTERNAL;
    }
}

// The bytes a picture's rows span: (height - 1) strides and one row; 0 when
// that does not fit in the address space from `start`.
std::size_t extent(const void* start, std::size_t stride, std::size_t row_bytes,
                   std::int32_t height) {
    // The height must be at least 1, or this wraps round to a huge count. Callers run
    // checker::size first for that reason.
    const std::size_t rows = static_cast<std::size_t>(height) - 1;
    // The division asks whether rows * stride + row_bytes would overflow without computing it.
    // With 100 rows, a stride of 64 and rows of 60 bytes the answer is 99 * 64 + 60 = 6396: the
    // last row counts for its pixels alone, so a buffer without padding after its last row is
    // accepted.
    if (stride != 0 && rows > (SIZE_MAX - row_bytes) / stride) return 0;
    const std::size_t bytes = rows * stride + row_bytes;
    // Keeps start + bytes from wrapping, which span::overlaps relies on when it adds the two.
    if (reinterpret_cast<std::uintptr_t>(start) > UINTPTR_MAX - bytes) return 0;
    return bytes;
}

// A run of bytes from a plane's first row to the end of its last, the gaps between rows included.
// Planes interleaved row by row therefore count as overlapping: with rows of 30 bytes, a stride of
// 100 and two rows, planes at 0 and 50 span 0 to 130 and 50 to 180, though their rows share no
// byte.
struct span {
    const void* start;
    std::size_t bytes;
    bool overlaps(const span& other) const {
        const auto a = reinterpret_cast<std::uintptr_t>(start);
        const auto b = reinterpret_cast<std::uintptr_t>(other.start);
        // Half-open ranges: two spans that merely touch, such as 0 to 64 and 64 to 128, do not
        // overlap. Neither sum can wrap for spans made by checker::plane, since extent has ruled
        // that out.
        return a < b + other.bytes && b < a + bytes;
    }
};

// Declared ahead of checker because window_noise has to build the same colour_noise that the
// filter will be given.
trel::colour_noise colour_thresholds(const trel_params& p);
void channel_thresholds(const trel_params& p, float thresholds[3]);

// The parameters as libtrel 1.0's header laid them out, which programs
// built against it hand with their size.
struct params_1_0 {
    std::size_t size;
    std::int32_t levels;
    float threshold;
    std::int32_t colour;
    std::int32_t use_channel_thresholds;
    float channel_thresholds[3];
};
// The old struct's fields are carried over by one memcpy, so both layouts must agree up to the end
// of the copy. A field put in front of channel_thresholds would shift it and stop the build here.
static_assert(offsetof(params_1_0, channel_thresholds) ==
              offsetof(trel_params, channel_thresholds));
// The copied part ends where radius starts, which may be short of the old struct's full size. An
// old caller's tail padding holds nothing defined and must not be read as a radius.
constexpr std::size_t fields_1_0 = offsetof(trel_params, radius);
// Keeps both copies inside the old struct: the read in full_params and the write in
// trel_params_default_1_0.
static_assert(fields_1_0 <= sizeof(params_1_0));

// `given` itself, or where it is libtrel 1.0's struct, its fields taken into
// `full` over the defaults of the fields added since, and `full`.
const trel_params* full_params(const trel_params* given, trel_params& full) {
    // The size field is what tells the layouts apart. Null and unknown sizes pass through
    // untouched, so that checker::params can report them in the context's log, which is not at
    // hand yet. The result may point into `full`, which must then live as long as the result is
    // used.
    if (!given || given->size != sizeof(params_1_0)) return given;
    trel_params_default(&full);
    std::memcpy(static_cast<void*>(&full), given, fields_1_0);
    // The memcpy brought the old size along. Without this line checker::params would turn the
    // widened struct away.
    full.size = sizeof full;
    return &full;
}

// The checks every call shares, each saying what failed in the log.
struct checker {
    const logger& log;
    const char* call;

    int size(std::int32_t width, std::int32_t height, std::size_t bytes_a_pixel) const {
        // Has to pass before anything derives row bytes or an extent from the width and height, as
        // both assume values of at least 1.
        if (width < 1 || height < 1) {
            log.say(TREL_LOG_ERROR, "%s: a %" PRId32 "x%" PRId32 " picture has no pixels", call,
                    width, height);
            return TREL_ERROR_INVALID_SIZE;
        }
        // The library's scratch for the picture: three planes of floats.
        const std::size_t pixels =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        // Dividing the limit keeps the test itself from overflowing. It holds pixels * 12 *
        // bytes_a_pixel within SIZE_MAX, which also covers the row sizes that the callers compute
        // later as width times bytes a pixel.
        if (pixels > SIZE_MAX / (3 * sizeof(float)) / bytes_a_pixel) {
            log.say(TREL_LOG_ERROR, "%s: a %" PRId32 "x%" PRId32 " picture is too large to address",
                    call, width, height);
            return TREL_ERROR_INVALID_SIZE;
        }
        return TREL_OK;
    }

    // The filter's parameters, the colour mode where the call uses one and
    // the radius where it takes a window (the calls without one ignore it).
    int params(const trel_params* p, bool colour, bool window = false) const {
        if (!p) return null("params");
        // Comes before the other fields are read, since a struct of another size may have them
        // elsewhere. Libtrel 1.0's struct has already been widened by full_params and arrives here
        // with the current size.
        if (p->size != sizeof(trel_params)) {
            log.say(TREL_LOG_ERROR, "%s: params' size %zu is not this library's, %zu", call,
                    p->size, sizeof(trel_params));
            return TREL_ERROR_INVALID_PARAMS;
        }
        if (p->levels < 1 || p->levels > most_levels) {
            log.say(TREL_LOG_ERROR, "%s: levels %" PRId32 " is not 1 to 16", call, p->levels);
            return TREL_ERROR_INVALID_PARAMS;
        }
        // The local variable hides the member function of the same name, hence the this-> here and
        // in the loop below.
        const int threshold = this->threshold("threshold", p->threshold);
        if (threshold != TREL_OK) return threshold;
        // The three values are looked at only when they will be used, so a caller that leaves
        // use_channel_thresholds at 0 may leave them unset. The single threshold above is checked
        // in either case.
        if (colour && p->use_channel_thresholds) {
            const char* const names[3] = {"red threshold", "green threshold", "blue threshold"};
            for (int c = 0; c < 3; ++c) {
                const int checked = this->threshold(names[c], p->channel_thresholds[c]);
                if (checked != TREL_OK) return checked;
            }
        }
        if (window && (p->radius < 0 || p->radius > TREL_MAX_RADIUS)) {
            log.say(TREL_LOG_ERROR, "%s: radius %" PRId32 " is not 0 to %d", call, p->radius,
                    TREL_MAX_RADIUS);
            return TREL_ERROR_INVALID_PARAMS;
        }
        if (colour && p->colour != TREL_COLOUR_RGB && p->colour != TREL_COLOUR_OPPONENT) {
            log.say(TREL_LOG_ERROR, "%s: colour mode %" PRId32 " is none of TREL_COLOUR_*", call,
                    p->colour);
            return TREL_ERROR_INVALID_COLOUR;
        }
        // Comes last because model compares the model's colour space with p->colour, which by now
        // is known to be a valid mode in the colour calls.
        if (p->use_noise_model) return model(*p, colour);
        return TREL_OK;
    }

    int model(const trel_params& p, bool colour) const {
        const int scale = threshold("noise scale", p.noise_scale);
        if (scale != TREL_OK) return scale;
        const trel_noise_model& m = p.noise_model;
        // A plane call has no colour mode to agree with, so it takes a model of either space.
        if (colour && m.colour != p.colour) {
            log.say(TREL_LOG_ERROR,
                    "%s: the noise model's colour space %" PRId32
                    " is not the colour mode %" PRId32,
                    call, m.colour, p.colour);
            return TREL_ERROR_INVALID_PARAMS;
        }
        for (int c = 0; c < 3; ++c) {
            for (int l = 0; l < TREL_NOISE_LEVELS; ++l) {
                // A deviation of 0 passes, unlike a spectrum value of 0 below.
                const int checked = threshold("noise model's deviation", m.sigma[c][l]);
                if (checked != TREL_OK) return checked;
            }
            // Starts at 1: entry 0 of each channel's spectrum is not examined, whatever it holds.
            // The condition is written as a negated "finite and above 0", so a NaN is refused as
            // well as zero, negative and infinite values.
            for (int k = 1; k < 64; ++k)
                if (!(std::isfinite(m.spectrum[c][k]) && m.spectrum[c][k] > 0.0f)) {
                    log.say(TREL_LOG_ERROR,
                            "%s: the noise model's spectrum %g (channel %d, coefficient %d) is "
                            "not a finite number above 0",
                            call, static_cast<double>(m.spectrum[c][k]), c, k);
                    return TREL_ERROR_INVALID_PARAMS;
                }
        }
        return TREL_OK;
    }

    int threshold(const char* name, float value) const {
        // Infinity and NaN fail isfinite, and 0 is accepted. The value goes to the log as a double
        // because a variadic call promotes a float to one anyway.
        if (std::isfinite(value) && value >= 0.0f) return TREL_OK;
        log.say(TREL_LOG_ERROR, "%s: %s %g is not a finite number of 0 or more", call, name,
                static_cast<double>(value));
        return TREL_ERROR_INVALID_PARAMS;
    }

    // A window of `count` pictures around `current`, as far as its numbers
    // and arrays go; `pictures` and `strides` its two arrays.
    int window(std::int32_t count, std::int32_t current, std::int32_t radius, const void* pictures,
               const void* strides) const {
        // The arrays are tested for null only. What their entries point to is tested plane by
        // plane once the picture's size is known.
        if (!pictures) return null("pictures");
        if (!strides) return null("strides");
        if (count < 1) {
            log.say(TREL_LOG_ERROR, "%s: a window of %" PRId32 " pictures holds none", call, count);
            return TREL_ERROR_INVALID_PARAMS;
        }
        // After this, count - 1 - current cannot be negative, which the next test counts on.
        if (current < 0 || current >= count) {
            log.say(TREL_LOG_ERROR, "%s: picture %" PRId32 " is not 0 to %" PRId32, call, current,
                    count - 1);
            return TREL_ERROR_INVALID_PARAMS;
        }
        // Each side is measured separately, so a window may be lopsided, as at the start of a
        // sequence. With radius 2, five pictures around picture 1 fail, because 5 - 1 - 1 = 3
        // follow it, while four pass with one before and two after. It also bounds count at 2 *
        // radius + 1, and with it the vectors that the window calls allocate.
        if (current > radius || count - 1 - current > radius) {
            log.say(TREL_LOG_ERROR,
                    "%s: a window of %" PRId32 " pictures around picture %" PRId32
                    " holds more than radius %" PRId32 " on a side",
                    call, count, current, radius);
            return TREL_ERROR_INVALID_PARAMS;
        }
        return TREL_OK;
    }

    int null(const char* what) const {
        log.say(TREL_LOG_ERROR, "%s: %s is null", call, what);
        return TREL_ERROR_NULL_POINTER;
    }

    // A plane of `row_bytes` a row, `stride` apart, whose values are
    // `alignment` bytes each; its span in `covered`.
    int plane(const char* what, const void* start, std::size_t stride, std::size_t row_bytes,
              std::size_t alignment, std::int32_t height, span& covered) const {
        if (!start) return null(what);
        // For planes of bytes the alignment is 1 and this test cannot fail. For floats it lets the
        // callers turn the stride into a count of floats by an exact division.
        if (reinterpret_cast<std::uintptr_t>(start) % alignment != 0 || stride % alignment != 0) {
            log.say(TREL_LOG_ERROR, "%s: %s or its stride %zu is not a whole number of floats",
                    call, what, stride);
            return TREL_ERROR_INVALID_STRIDE;
        }
        // Rows may not share bytes with each other. A stride equal to the row is fine, and so is a
        // larger one, but even a picture of a single row needs a full stride.
        if (stride < row_bytes) {
            log.say(TREL_LOG_ERROR, "%s: %s's stride %zu is less than a row, %zu bytes", call, what,
                    stride, row_bytes);
            return TREL_ERROR_INVALID_STRIDE;
        }
        const std::size_t bytes = extent(start, stride, row_bytes, height);
        // Zero can only mean failure here, since a picture at least one pixel wide has a row of at
        // least one byte.
        if (bytes == 0) {
            log.say(TREL_LOG_ERROR,
                    "%s: %s's rows, %zu bytes apart, reach beyond the address space", call, what,
                    stride);
            return TREL_ERROR_INVALID_STRIDE;
        }
        // Written on success only. Callers return on any other result before they use the span.
        covered = {start, bytes};
        return TREL_OK;
    }

    // What every window call checks before its pictures: the parameters
    // (the colour mode where `colour`), the window's numbers and arrays, and
    // the noise model for a window of that many pictures.
    int window_call(const trel_params* p, bool colour, std::int32_t count, std::int32_t current,
                    const void* pictures, const void* strides) const {
        // The order is what makes the next lines valid: p is dereferenced only after params has
        // found it non-null, and its radius is compared with the window only after it is known to
        // lie between 0 and TREL_MAX_RADIUS.
        int result = params(p, colour, true);
        if (result == TREL_OK) result = window(count, current, p->radius, pictures, strides);
        if (result == TREL_OK) result = window_noise(*p, count);
        return result;
    }

    // A window of more than one picture takes a noise model only where its
    // deviation is the same at every brightness.
    int window_noise(const trel_params& p, std::int32_t count) const {
        // The test on count comes before window_takes is asked, so a window of one picture accepts
        // any model that the plain call accepts, in line with its being passed on to that call.
        if (!p.use_noise_model || count == 1 || colour_thresholds(p).window_takes()) return TREL_OK;
        log.say(TREL_LOG_ERROR,
                "%s: a window of %" PRId32
                " pictures takes no noise model whose deviation changes with brightness",
                call, count);
        return TREL_ERROR_INVALID_PARAMS;
    }

    // Returns the error itself, so that a caller can log and leave in one statement.
    int overlap(const char* a, const char* b) const {
        log.say(TREL_LOG_ERROR, "%s: %s and %s overlap", call, a, b);
        return TREL_ERROR_OVERLAP;
    }

    // Also yields the distance in bytes from one pixel to the next. On failure `step` keeps the
    // caller's value, which is 0 at each call, so it must not be used before the result is looked
    // at.
    int format(std::int32_t format, std::size_t& step) const {
        if (format == TREL_FORMAT_RGB24 || format == TREL_FORMAT_RGBA) {
            step = format == TREL_FORMAT_RGB24 ? 3 : 4;
            return TREL_OK;
        }
        log.say(TREL_LOG_ERROR, "%s: pixel format %" PRId32 " is none of TREL_FORMAT_*", call,
                format);
        return TREL_ERROR_INVALID_FORMAT;
    }
};

// What a colour call filters for: the model, or each channel's threshold,
// or in opponent colours the one for all three (thresholds[0]).
trel::colour_noise colour_thresholds(const trel_params& p) {
    trel::colour_noise noise;
    // The model wins over both kinds of threshold. Only its address is kept, so the parameters
    // must outlive the returned value; for a caller of libtrel 1.0 they are the entry point's
    // local `full`.
    if (p.use_noise_model) {
        noise.model = &p.noise_model;
        noise.scale = p.noise_scale;
        return noise;
    }
    // Leaves noise.model as colour_noise initialises it.
    channel_thresholds(p, noise.thresholds);
    return noise;
}

void channel_thresholds(const trel_params& p, float thresholds[3]) {
    // One threshold for all three channels needs no averaging for opponent colours: the root mean
    // square of three equal values is that value.
    if (!p.use_channel_thresholds) {
        thresholds[0] = thresholds[1] = thresholds[2] = p.threshold;
        return;
    }
    for (int c = 0; c < 3; ++c) thresholds[c] = p.channel_thresholds[c];
    if (p.colour == TREL_COLOUR_OPPONENT) {
        // The luminance's noise when the channels' noises are independent.
        const float* const t = p.channel_thresholds;
        // Only entry 0 is replaced. The sum reads the parameters and not the output array, so it
        // does not matter that the loop has filled the output already. Thresholds of 1, 5 and 7
        // give the root of (1 + 25 + 49) / 3 = 25, which is 5.
        thresholds[0] = std::sqrt((t[0] * t[0] + t[1] * t[1] + t[2] * t[2]) / 3.0f);
    }
}

// The codes' names and meanings, from the lowest code, TREL_ERROR_INTERNAL, up.
const char* const names[] = {"TREL_ERROR_NOT_ESTIMABLE",
                             "TREL_ERROR_INTERNAL",
                             "TREL_ERROR_OUT_OF_MEMORY",
                             "TREL_ERROR_OVERLAP",
                             "TREL_ERROR_INVALID_COLOUR",
                             "TREL_ERROR_INVALID_FORMAT",
                             "TREL_ERROR_INVALID_PARAMS",
                             "TREL_ERROR_INVALID_STRIDE",
                             "TREL_ERROR_INVALID_SIZE",
                             "TREL_ERROR_BUSY",
                             "TREL_ERROR_INVALID_CONTEXT",
                             "TREL_ERROR_NULL_POINTER",
                             "TREL_OK",
                             "TREL_FALLBACK"};
const char* const meanings[] = {"too small or too flat a picture to estimate its noise",
                                "a fault inside the library",
                                "not enough memory",
                                "pictures that overlap where they may not",
                                "a colour mode that is none of the library's",
                                "a pixel format the call does not take",
                                "a parameter or option out of its range",
                                "a stride or address that does not fit the picture",
                                "a picture size with no pixels, or too large",
                                "the context is in use on another thread",
                                "not a live context",
                                "a pointer the call needs is null",
                                "success",
                                "done on the CPU path instead of the device"};
// Subtracted from a code to get its index in both tables, so the codes must run without gaps from
// this one to TREL_FALLBACK, with the entries in the same order. The result code 0 levels out at
// the entry for TREL_OK when that code is 0.
constexpr int first_code = TREL_ERROR_NOT_ESTIMABLE;
constexpr int last_code = TREL_FALLBACK;
// Catches a code added without its text, but not two entries in the wrong order.
static_assert(sizeof names / sizeof *names == last_code - first_code + 1);
static_assert(sizeof meanings / sizeof *meanings == last_code - first_code + 1);

}  // namespace

namespace {

// The calls' work once the context is theirs: the checks of a picture's
// arguments, then the filter. The window calls run the same for a window of
// one picture.

int plane_call(trel::engine& engine, const checker& check, const trel_params* params,
               std::int32_t width, std::int32_t height, float* plane, std::size_t stride) {
    span covered{};
    // Expects checked parameters: it reads them without looking at null or ranges. The window
    // entry point comes here too for a count of 1, after the same check.
    int result = check.size(width, height, sizeof(float));
    if (result == TREL_OK)
        result = check.plane("plane", plane, stride, static_cast<std::size_t>(width) * 4, 4, height,
                             covered);
    if (result != TREL_OK) return result;
    // The engine counts strides in floats. The division leaves no remainder because checker::plane
    // has refused any stride that is not a multiple of 4.
    const float_plane given{plane, stride / sizeof(float)};
    if (params->use_noise_model)
        return engine.filter_plane_modelled(given, width, height, params->levels,
                                            params->noise_model, params->noise_scale);
    // Uses the single threshold even when use_channel_thresholds is set, as a lone plane belongs
    // to no channel. float_window_call follows the same rule.
    return engine.filter_plane(given, width, height, params->levels, params->threshold);
}

const char* const plane_names[3] = {"the red plane", "the green plane", "the blue plane"};

int colour_call(trel::engine& engine, const checker& check, const trel_params* params,
                std::int32_t width, std::int32_t height, float* const planes[3],
                const std::size_t strides[3]) {
    // The arrays themselves are tested for null before the loop indexes them, and the planes
    // inside them are tested in the loop.
    int result = check.size(width, height, sizeof(float));
    if (result == TREL_OK && !planes) result = check.null("planes");
    if (result == TREL_OK && !strides) result = check.null("strides");
    if (result != TREL_OK) return result;
    span covered[3];
    for (int c = 0; c < 3; ++c) {
        result = check.plane(plane_names[c], planes[c], strides[c],
                             static_cast<std::size_t>(width) * 4, 4, height, covered[c]);
        if (result != TREL_OK) return result;
        // Compares a plane with those measured before it, so each pair is looked at once: green
        // with red, then blue with red and with green. The planes are both input and output here,
        // so a shared byte would be written for two channels.
        for (int other = 0; other < c; ++other)
            if (covered[c].overlaps(covered[other]))
                return check.overlap(plane_names[other], plane_names[c]);
    }
    const trel::colour_noise thresholds = colour_thresholds(*params);
    const float_plane given[3] = {{planes[0], strides[0] / sizeof(float)},
                                  {planes[1], strides[1] / sizeof(float)},
                                  {planes[2], strides[2] / sizeof(float)}};
    return engine.filter_colour(given, width, height, params->levels, thresholds,
                                params->colour == TREL_COLOUR_OPPONENT);
}

const char* const in_names[3] = {"the red input", "the green input", "the blue input"};
const char* const out_names[3] = {"the red output", "the green output", "the blue output"};

// Three planes of bytes into three: each output in place of its own input
// or overlapping no input, nor another output.
int colour8_outputs(const checker& check, const span from[3], const std::uint8_t* const in[3],
                    const std::size_t in_strides[3], const span to[3],
                    const std::uint8_t* const out[3], const std::size_t out_strides[3]) {
    // Inputs are not compared with each other: one grey plane may be given as all three when the
    // outputs lie elsewhere.
    for (int c = 0; c < 3; ++c) {
        for (int other = 0; other < c; ++other)
            if (to[c].overlaps(to[other])) return check.overlap(out_names[other], out_names[c]);
        for (int source = 0; source < 3; ++source) {
            // In place means the same channel, the same address and the same stride. With a
            // different stride the rows of the output would land on input rows other than their
            // own. An output laid over another channel's input is refused even when both address
            // and stride match.
            const bool in_place = source == c && in[c] == out[c] && in_strides[c] == out_strides[c];
            if (!in_place && to[c].overlaps(from[source]))
                return check.overlap(in_names[source], out_names[c]);
        }
    }
    return TREL_OK;
}

// byte_picture describes inputs and outputs alike and so holds writable pointers, which is why
// const is cast away. The last field, 1, says that neighbouring pixels of a plane are one byte
// apart.
byte_picture planes_of_bytes(const std::uint8_t* const planes[3], const std::size_t strides[3]) {
    return byte_picture{{const_cast<std::uint8_t*>(planes[0]), const_cast<std::uint8_t*>(planes[1]),
                         const_cast<std::uint8_t*>(planes[2])},
                        {strides[0], strides[1], strides[2]},
                        1};
}

int colour8_call(trel::engine& engine, const checker& check, const trel_params* params,
                 std::int32_t width, std::int32_t height, const std::uint8_t* const in[3],
                 const std::size_t in_strides[3], std::uint8_t* const out[3],
                 const std::size_t out_strides[3]) {
    // Bytes need 1 a pixel here, while the scratch that checker::size allows for is still counted
    // in floats.
    int result = check.size(width, height, 1);
    if (result == TREL_OK && !in) result = check.null("in");
    if (result == TREL_OK && !in_strides) result = check.null("in_strides");
    if (result == TREL_OK && !out) result = check.null("out");
    if (result == TREL_OK && !out_strides) result = check.null("out_strides");
    if (result != TREL_OK) return result;
    const std::size_t row = static_cast<std::size_t>(width);
    // All six planes are measured before any are compared, since colour8_outputs sets each output
    // against all three inputs.
    span from[3], to[3];
    for (int c = 0; c < 3; ++c) {
        result = check.plane(in_names[c], in[c], in_strides[c], row, 1, height, from[c]);
        if (result == TREL_OK)
            result = check.plane(out_names[c], out[c], out_strides[c], row, 1, height, to[c]);
        if (result != TREL_OK) return result;
    }
    result = colour8_outputs(check, from, in, in_strides, to, out, out_strides);
    if (result != TREL_OK) return result;
    const trel::colour_noise thresholds = colour_thresholds(*params);
    // The false says that there is no fourth byte to a pixel, as packed RGBA has.
    return engine.filter_bytes(planes_of_bytes(in, in_strides), planes_of_bytes(out, out_strides),
                               false, width, height, params->levels, thresholds,
                               params->colour == TREL_COLOUR_OPPONENT);
}

// Presents interleaved pixels as three planes that begin one byte apart and share a stride and a
// step. With a step of 4 the fourth byte of each pixel belongs to none of the three, so the engine
// is told separately that the format is RGBA.
byte_picture packed_picture(const std::uint8_t* first, std::size_t stride, std::size_t step) {
    std::uint8_t* const start = const_cast<std::uint8_t*>(first);
    return byte_picture{{start, start + 1, start + 2}, {stride, stride, stride}, step};
}

int packed_call(trel::engine& engine, const checker& check, const trel_params* params,
                std::int32_t width, std::int32_t height, std::int32_t format,
                const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out,
                std::size_t out_stride) {
    std::size_t step = 0;
    // The format comes first because it supplies the step that the size check and the row length
    // need.
    int result = check.format(format, step);
    if (result == TREL_OK) result = check.size(width, height, step);
    span from{}, to{};
    // Computed before the result is looked at, so after a failed check it means nothing. The lines
    // that use it run only while the result is TREL_OK.
    const std::size_t row = static_cast<std::size_t>(width) * step;
    if (result == TREL_OK) result = check.plane("in", in, in_stride, row, 1, height, from);
    if (result == TREL_OK) result = check.plane("out", out, out_stride, row, 1, height, to);
    if (result != TREL_OK) return result;
    // Address and stride must both match. Any other sharing of bytes would let an output row
    // overwrite input that belongs to other pixels.
    const bool in_place = in == out && in_stride == out_stride;
    if (!in_place && to.overlaps(from)) return check.overlap("in", "out");
    const trel::colour_noise thresholds = colour_thresholds(*params);
    return engine.filter_bytes(packed_picture(in, in_stride, step),
                               packed_picture(out, out_stride, step), format == TREL_FORMAT_RGBA,
                               width, height, params->levels, thresholds,
                               params->colour == TREL_COLOUR_OPPONENT);
}

// The name of picture `i` of a window (or of one of its planes), for the
// log: "picture 2", "the red plane of picture 2".
struct picture_name {
    explicit picture_name(std::int32_t i, const char* plane = nullptr) {
        if (plane) {
            std::snprintf(text, sizeof text, "%s of picture %" PRId32, plane, i);
        } else {
            std::snprintf(text, sizeof text, "picture %" PRId32, i);
        }
    }
    // Holds the text itself, so the object can be returned by value. The longest name built here,
    // a plane of a picture with a ten-digit number, stays below 40 characters.
    char text[64];
};

// The float windows, `channels` planes a picture (planes[i * channels + c]):
// the current picture's are filtered in place and overlap no other plane of
// the window.
int float_window_call(trel::engine& engine, const checker& check, const trel_params* params,
                      int channels, std::int32_t width, std::int32_t height, float* const* planes,
                      const std::size_t* strides, std::int32_t count, std::int32_t current) {
    // Repeated from the plain calls, because the entry points send only windows of two or more
    // pictures here and check no size themselves.
    int result = check.size(width, height, sizeof(float));
    if (result != TREL_OK) return result;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t per_picture = static_cast<std::size_t>(channels);
    // Turns a flat index back into words. With three planes a picture, index 7 is picture 7 / 3 =
    // 2 and plane 7 % 3 = 1, the green one. The temporary it returns lives until the end of the
    // full expression, long enough for the call that logs its text, but the text pointer must not
    // be kept.
    const auto name = [&](std::size_t at) {
        return picture_name(static_cast<std::int32_t>(at / per_picture),
                            channels == 3 ? plane_names[at % per_picture] : nullptr);
    };
    // Both vectors stay small, because checker::window has limited count by the radius. If memory
    // runs out, the exception is turned into a code by in_context, before the filter has begun.
    std::vector<span> covered(static_cast<std::size_t>(count) * per_picture);
    std::vector<float_plane> window(covered.size());
    for (std::size_t at = 0; at < covered.size(); ++at) {
        result = check.plane(name(at).text, planes[at], strides[at], row, 4, height, covered[at]);
        if (result != TREL_OK) return result;
        window[at] = float_plane{planes[at], strides[at] / sizeof(float)};
    }
    // Only the current picture's planes are written, so only they are compared with the rest, each
    // other included. Two neighbours may share memory, for instance when one picture is repeated
    // at the edge of a sequence.
    for (std::size_t c = 0; c < per_picture; ++c) {
        const std::size_t written = static_cast<std::size_t>(current) * per_picture + c;
        for (std::size_t other = 0; other < covered.size(); ++other)
            if (other != written && covered[written].overlaps(covered[other]))
                return check.overlap(name(other).text, name(written).text);
    }
    trel::colour_noise thresholds = colour_thresholds(*params);
    // One plane a picture takes `threshold`, as trel_filter_plane does.
    if (channels == 1 && !params->use_noise_model) thresholds.thresholds[0] = params->threshold;
    // The colour mode counts only with three planes a picture, since the plane calls do not check
    // it.
    return engine.filter_planes_window(
        window.data(), channels, count, current, width, height, params->levels, thresholds,
        channels == 3 && params->colour == TREL_COLOUR_OPPONENT, params->radius);
}

}  // namespace

extern "C" {

// Packs the version so that plain comparison orders releases, as long as the minor and patch
// numbers stay below 256. Version 1.2.3 would be 0x010203.
TREL_EXPORT uint32_t trel_version(void) {
    return (uint32_t{TREL_VERSION_MAJOR} << 16) | (uint32_t{TREL_VERSION_MINOR} << 8) |
           uint32_t{TREL_VERSION_PATCH};
}

// Any int may be passed: a code outside the table gets a fixed text instead of an index out of
// bounds. The strings are literals, so callers must not free them.
TREL_EXPORT const char* trel_result_name(int result) {
    return result >= first_code && result <= last_code ? names[result - first_code]
                                                       : "TREL_UNKNOWN";
}

TREL_EXPORT const char* trel_strerror(int result) {
    return result >= first_code && result <= last_code ? meanings[result - first_code]
                                                       : "an unknown result code";
}

// Null is ignored. The assignment first clears the whole struct, so that a field without a line of
// its own below still starts from a defined value.
TREL_EXPORT void trel_options_default(struct trel_options* options) {
    if (!options) return;
    *options = trel_options{};
    options->size = sizeof *options;
    options->device = TREL_DEVICE_AUTO;
    // Zero asks trel_context_create to use trel::default_threads().
    options->threads = 0;
    options->log = nullptr;
    options->log_user = nullptr;
    options->log_level = TREL_LOG_ERROR;
}

TREL_EXPORT void trel_params_default(struct trel_params* params) {
    if (!params) return;
    *params = trel_params{};
    // Marks the struct as this version's layout. checker::params refuses any other size, so a
    // caller that fills in the struct by hand has to set it too.
    params->size = sizeof *params;
    params->levels = 3;
    params->threshold = 10.0f;
    params->colour = TREL_COLOUR_RGB;
    params->use_channel_thresholds = 0;
    params->use_noise_model = 0;
    params->noise_scale = 1.0f;
    // The model is filled in although it is switched off: its deviations match the threshold
    // above, and its spectrum is above 0. A caller that only sets use_noise_model then passes the
    // checks, which a zeroed spectrum would not.
    trel_noise_model_default(&params->noise_model, TREL_COLOUR_RGB, 10.0f);
}

// libtrel 1.0's trel_params_default, which the programs built against it
// still call with that version's smaller struct: the fields it has, set as
// the new one sets them, and nothing past them.
TREL_EXPORT void trel_params_default_1_0(params_1_0* params) {
    if (!params) return;
    // Built at full size in a local and then cut down, because the caller's memory ends with the
    // smaller struct.
    trel_params full;
    trel_params_default(&full);
    *params = params_1_0{};
    std::memcpy(static_cast<void*>(params), &full, fields_1_0);
    // Puts back the old size in place of the copied one. This is the value by which full_params
    // later recognises the struct.
    params->size = sizeof *params;
}
// Gives the function above the public name trel_params_default under version TREL_1.0. The single
// @ makes it a version that already linked programs can find but new links do not pick. It names
// the symbol as plain text, so the function has to keep its C linkage and its name.
__asm__(".symver trel_params_default_1_0,trel_params_default@TREL_1.0");

// Sets a flat model: one deviation for every channel and level, and a spectrum of 1 throughout.
// Neither colour nor sigma is checked here; a bad value is reported by the filter call that uses
// the model.
TREL_EXPORT void trel_noise_model_default(struct trel_noise_model* model, int32_t colour,
                                          float sigma) {
    if (!model) return;
    *model = trel_noise_model{};
    model->colour = colour;
    for (int c = 0; c < 3; ++c) {
        for (float& level : model->sigma[c]) level = sigma;
        for (float& power : model->spectrum[c]) power = 1.0f;
    }
    model->confidence = 1.0f;
    model->blocks = 0;
}

// Two try blocks are nested: the inner one can still log a lack of memory, while the outer one
// turns anything else into a code without a message, as the logger is out of scope there.
TREL_EXPORT int trel_context_create(const struct trel_options* options, trel_context** context) {
    try {
        trel_options defaults;
        trel_options_default(&defaults);
        // A null `options` means the defaults, and from here on both cases take the same path
        // through the checks.
        const trel_options& o = options ? *options : defaults;
        // The options' log, where its level can be told.
        const bool known_size = o.size == sizeof(trel_options);
        const bool known_level = o.log_level >= TREL_LOG_NONE && o.log_level <= TREL_LOG_DEBUG;
        // The caller's log is used only when the size and level are both valid. Otherwise the
        // failure goes to a logger built with a null function, because the fields that describe
        // the caller's own cannot be relied on.
        const logger log = known_size && known_level ? logger(o.log, o.log_user, o.log_level)
                                                     : logger(nullptr, nullptr, TREL_LOG_ERROR);
        const char* const call = "trel_context_create";
        // Tested before the options are judged, since the next line writes through the pointer.
        // From there on a failed check leaves the caller with a null context and not an old value.
        if (!context) {
            log.say(TREL_LOG_ERROR, "%s: context is null", call);
            return TREL_ERROR_NULL_POINTER;
        }
        *context = nullptr;
        if (!known_size) {
            log.say(TREL_LOG_ERROR, "%s: options' size %zu is not this library's, %zu", call,
                    o.size, sizeof(trel_options));
            return TREL_ERROR_INVALID_PARAMS;
        }
        if (!known_level) {
            log.say(TREL_LOG_ERROR, "%s: log level %" PRId32 " is not %d to %d", call, o.log_level,
                    TREL_LOG_NONE, TREL_LOG_DEBUG);
            return TREL_ERROR_INVALID_PARAMS;
        }
        // Sets a lower limit only. Whether a device of the given number exists is left to
        // choose_device.
        if (o.device < TREL_DEVICE_AUTO) {
            log.say(TREL_LOG_ERROR,
                    "%s: device %" PRId32
                    " is neither a device's number nor "
                    "TREL_DEVICE_CPU nor TREL_DEVICE_AUTO",
                    call, o.device);
            return TREL_ERROR_INVALID_PARAMS;
        }
        if (o.threads < 0 || o.threads > most_threads) {
            log.say(TREL_LOG_ERROR, "%s: threads %" PRId32 " is not 0 to %" PRId32, call, o.threads,
                    most_threads);
            return TREL_ERROR_INVALID_PARAMS;
        }
        try {
            // Owned by the unique_ptr until the end, so an exception from the device steps frees
            // the context and the caller's pointer stays null.
            auto made = std::make_unique<trel_context>(
                log, o.threads > 0 ? static_cast<unsigned>(o.threads) : trel::default_threads());
            int result = TREL_OK;
            // TREL_DEVICE_CPU skips the device steps altogether. For any other choice build runs
            // only when choose_device has succeeded and the engine has ended up on a device.
            if (o.device != TREL_DEVICE_CPU) {
                result = made->engine.choose_device(o.device);
                if (result == TREL_OK && made->engine.on_device()) result = made->engine.build();
            }
            *context = made.release();
            // The context has been handed over whatever the result is. A value other than TREL_OK
            // returned here still comes with a live context, which the caller has to destroy.
            return result;
        } catch (const std::bad_alloc&) {
            log.say(TREL_LOG_ERROR, "%s: not enough memory for a context", call);
            return TREL_ERROR_OUT_OF_MEMORY;
        }
    } catch (...) {
        return TREL_ERROR_INTERNAL;
    }
}

// Takes the address of the caller's pointer to set it to null, so a second destroy through the
// same variable does nothing. Other copies of the pointer are not reached by this. The busy flag
// is not consulted, so the caller must see to it that no call is still under way.
TREL_EXPORT void trel_context_destroy(trel_context** context) {
    if (!context || !*context) return;
    trel_context* const doomed = *context;
    *context = nullptr;
    // Something that is not a live context is not deleted, yet the caller's pointer has been set
    // to null all the same.
    if (doomed->mark != trel_context::live_mark) return;
    doomed->mark = trel_context::dead_mark;
    delete doomed;
}

TREL_EXPORT const char* trel_context_device(trel_context* context) {
    // Stays the answer when in_context turns the call away, for a null, dead or busy context. Its
    // result code is dropped, so an empty name is the caller's only sign of that.
    const char* name = "";
    in_context(context, "trel_context_device", [&](trel::engine& engine, const logger&) {
        name = engine.device_name();
        return TREL_OK;
    });
    return name;
}

TREL_EXPORT int trel_filter_plane(trel_context* context, const struct trel_params* params,
                                  int32_t width, int32_t height, float* plane, size_t stride) {
    // Stands outside the lambda, so it lives until the call returns. After full_params, `params`
    // may point to it, and what is built from the parameters may point to its noise model. The
    // other filter calls do the same.
    trel_params full;
    params = full_params(params, full);
    return in_context(context, "trel_filter_plane", [&](trel::engine& engine, const logger& log) {
        const checker check{log, "trel_filter_plane"};
        // Passes false for colour: the colour mode and the channel thresholds are not checked,
        // because a single plane does not use them.
        const int result = check.params(params, false);
        if (result != TREL_OK) return result;
        return plane_call(engine, check, params, width, height, plane, stride);
    });
}

TREL_EXPORT int trel_filter_colour(trel_context* context, const struct trel_params* params,
                                   int32_t width, int32_t height, float* const planes[3],
                                   const size_t strides[3]) {
    trel_params full;
    params = full_params(params, full);
    return in_context(context, "trel_filter_colour", [&](trel::engine& engine, const logger& log) {
        const checker check{log, "trel_filter_colour"};
        // Leaves out the window argument, so a radius outside its range does not fail a call that
        // takes a single picture.
        const int result = check.params(params, true);
        if (result != TREL_OK) return result;
        return colour_call(engine, check, params, width, height, planes, strides);
    });
}

TREL_EXPORT int trel_filter_colour8(trel_context* context, const struct trel_params* params,
                                    int32_t width, int32_t height, const uint8_t* const in[3],
                                    const size_t in_strides[3], uint8_t* const out[3],
                                    const size_t out_strides[3]) {
    trel_params full;
    params = full_params(params, full);
    return in_context(context, "trel_filter_colour8", [&](trel::engine& engine, const logger& log) {
        const checker check{log, "trel_filter_colour8"};
        const int result = check.params(params, true);
        if (result != TREL_OK) return result;
        return colour8_call(engine, check, params, width, height, in, in_strides, out, out_strides);
    });
}

TREL_EXPORT int trel_filter_packed(trel_context* context, const struct trel_params* params,
                                   int32_t width, int32_t height, int32_t format, const uint8_t* in,
                                   size_t in_stride, uint8_t* out, size_t out_stride) {
    trel_params full;
    params = full_params(params, full);
    return in_context(context, "trel_filter_packed", [&](trel::engine& engine, const logger& log) {
        const checker check{log, "trel_filter_packed"};
        const int result = check.params(params, true);
        if (result != TREL_OK) return result;
        return packed_call(engine, check, params, width, height, format, in, in_stride, out,
                           out_stride);
    });
}

TREL_EXPORT int trel_filter_packed_window(trel_context* context, const struct trel_params* params,
                                          int32_t width, int32_t height, int32_t format,
                                          const uint8_t* const pictures[], const size_t strides[],
                                          int32_t count, int32_t current, uint8_t* out,
                                          size_t out_stride) {
    const char* const call = "trel_filter_packed_window";
    trel_params full;
    params = full_params(params, full);
    return in_context(context, call, [&](trel::engine& engine, const logger& log) {
        const checker check{log, call};
        int result = check.window_call(params, true, count, current, pictures, strides);
        if (result != TREL_OK) return result;
        // One picture takes the plain path, which makes its own checks of format, size and
        // overlap. This is also how a model whose deviation changes with brightness can be used
        // through a window call.
        if (count == 1)
            return packed_call(engine, check, params, width, height, format, pictures[0],
                               strides[0], out, out_stride);
        std::size_t step = 0;
        result = check.format(format, step);
        if (result == TREL_OK) result = check.size(width, height, step);
        const std::size_t row = static_cast<std::size_t>(width) * step;
        span to{};
        if (result == TREL_OK) result = check.plane("out", out, out_stride, row, 1, height, to);
        if (result != TREL_OK) return result;
        // Allocated after the output has been checked. The loop fills it while it checks the
        // inputs, and the engine sees it only if all of them pass.
        std::vector<byte_picture> window(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            const picture_name name(i);
            span from{};
            result = check.plane(name.text, pictures[i], strides[i], row, 1, height, from);
            if (result != TREL_OK) return result;
            // Only the current picture may be the output's own memory. A neighbour at the same
            // address and stride is refused, because its pixels are still needed while the output
            // is written.
            const bool in_place = i == current && pictures[i] == out && strides[i] == out_stride;
            if (!in_place && to.overlaps(from)) return check.overlap(name.text, "out");
            window[static_cast<std::size_t>(i)] = packed_picture(pictures[i], strides[i], step);
        }
        // One set of thresholds serves the whole window.
        const trel::colour_noise thresholds = colour_thresholds(*params);
        return engine.filter_bytes_window(
            window.data(), count, current, packed_picture(out, out_stride, step),
            format == TREL_FORMAT_RGBA, width, height, params->levels, thresholds,
            params->colour == TREL_COLOUR_OPPONENT, params->radius);
    });
}

TREL_EXPORT int trel_filter_colour8_window(trel_context* context, const struct trel_params* params,
                                           int32_t width, int32_t height,
                                           const uint8_t* const (*pictures)[3],
                                           const size_t (*strides)[3], int32_t count,
                                           int32_t current, uint8_t* const out[3],
                                           const size_t out_strides[3]) {
    const char* const call = "trel_filter_colour8_window";
    trel_params full;
    params = full_params(params, full);
    return in_context(context, call, [&](trel::engine& engine, const logger& log) {
        const checker check{log, call};
        int result = check.window_call(params, true, count, current, pictures, strides);
        if (result != TREL_OK) return result;
        if (count == 1)
            return colour8_call(engine, check, params, width, height, pictures[0], strides[0], out,
                                out_strides);
        result = check.size(width, height, 1);
        if (result == TREL_OK && !out) result = check.null("out");
        if (result == TREL_OK && !out_strides) result = check.null("out_strides");
        if (result != TREL_OK) return result;
        const std::size_t row = static_cast<std::size_t>(width);
        // The outputs are measured once, ahead of the loop, and then compared with the planes of
        // each picture in turn.
        span to[3];
        for (int c = 0; c < 3; ++c) {
            result = check.plane(out_names[c], out[c], out_strides[c], row, 1, height, to[c]);
            if (result != TREL_OK) return result;
        }
        std::vector<byte_picture> window(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            span from[3];
            for (int c = 0; c < 3; ++c) {
                const picture_name name(i, in_names[c]);
                result =
                    check.plane(name.text, pictures[i][c], strides[i][c], row, 1, height, from[c]);
                if (result != TREL_OK) return result;
            }
            // The current picture may be filtered in place, channel by channel, so it goes through
            // colour8_outputs, which also compares the outputs with each other. That comparison is
            // made once per call, since current is one of the indices the loop visits.
            if (i == current) {
                result =
                    colour8_outputs(check, from, pictures[i], strides[i], to, out, out_strides);
                if (result != TREL_OK) return result;
            } else {
                // A neighbour gets no such exception: none of the three outputs may touch any of
                // its three planes. The nested loops have no braces, and the return inside them
                // leaves the lambda.
                for (int c = 0; c < 3; ++c)
                    for (int source = 0; source < 3; ++source)
                        if (to[c].overlaps(from[source]))
                            return check.overlap(picture_name(i, in_names[source]).text,
                                                 out_names[c]);
            }
            window[static_cast<std::size_t>(i)] = planes_of_bytes(pictures[i], strides[i]);
        }
        const trel::colour_noise thresholds = colour_thresholds(*params);
        return engine.filter_bytes_window(
            window.data(), count, current, planes_of_bytes(out, out_strides), false, width, height,
            params->levels, thresholds, params->colour == TREL_COLOUR_OPPONENT, params->radius);
    });
}

TREL_EXPORT int trel_filter_plane_window(trel_context* context, const struct trel_params* params,
                                         int32_t width, int32_t height, float* const pictures[],
                                         const size_t strides[], int32_t count, int32_t current) {
    const char* const call = "trel_filter_plane_window";
    trel_params full;
    params = full_params(params, full);
    return in_context(context, call, [&](trel::engine& engine, const logger& log) {
        const checker check{log, call};
        // The colour argument is false, so a noise model of either colour space is accepted for
        // single planes.
        int result = check.window_call(params, false, count, current, pictures, strides);
        if (result != TREL_OK) return result;
        if (count == 1)
            return plane_call(engine, check, params, width, height, pictures[0], strides[0]);
        return float_window_call(engine, check, params, 1, width, height, pictures, strides, count,
                                 current);
    });
}

TREL_EXPORT int trel_filter_colour_window(trel_context* context, const struct trel_params* params,
                                          int32_t width, int32_t height,
                                          float* const (*pictures)[3], const size_t (*strides)[3],
                                          int32_t count, int32_t current) {
    const char* const call = "trel_filter_colour_window";
    trel_params full;
    params = full_params(params, full);
    return in_context(context, call, [&](trel::engine& engine, const logger& log) {
        const checker check{log, call};
        int result = check.window_call(params, true, count, current, pictures, strides);
        if (result != TREL_OK) return result;
        if (count == 1)
            return colour_call(engine, check, params, width, height, pictures[0], strides[0]);
        // The arrays of three lie one after another in memory, so the first one's address serves
        // as a flat list of count * 3 planes, in the order that float_window_call indexes: the red
        // plane of picture 2 is entry 6.
        return float_window_call(engine, check, params, 3, width, height, pictures[0], strides[0],
                                 count, current);
    });
}

TREL_EXPORT int trel_estimate_noise(trel_context* context, int32_t width, int32_t height,
                                    int32_t format, const uint8_t* pixels, size_t stride,
                                    float sigma[3]) {
    return in_context(context, "trel_estimate_noise", [&](trel::engine& engine, const logger& log) {
        const checker check{log, "trel_estimate_noise"};
        std::size_t step = 0;
        int result = check.format(format, step);
        if (result == TREL_OK) result = check.size(width, height, step);
        span covered{};
        if (result == TREL_OK)
            result = check.plane("pixels", pixels, stride, static_cast<std::size_t>(width) * step,
                                 1, height, covered);
        // Checked with the other arguments, before the estimate is made.
        if (result == TREL_OK && !sigma) result = check.null("sigma");
        if (result != TREL_OK) return result;
        std::uint8_t* const first = const_cast<std::uint8_t*>(pixels);
        const byte_picture picture{{first, first + 1, first + 2}, {stride, stride, stride}, step};
        // The estimate goes to a local first and is copied once it is complete. If the engine
        // throws, the caller's sigma keeps its old values.
        float found[3];
        engine.estimate_noise(picture, width, height, found);
        for (int c = 0; c < 3; ++c) sigma[c] = found[c];
        return TREL_OK;
    });
}

TREL_EXPORT int trel_estimate_noise_model(trel_context* context, int32_t colour,
                                          const struct trel_packed_picture* pictures, int32_t count,
                                          struct trel_noise_model* model) {
    // The engine is not used; the context supplies the log, and it counts as busy for the length
    // of the estimate like in any other call.
    return in_context(context, "trel_estimate_noise_model", [&](trel::engine&, const logger& log) {
        const checker check{log, "trel_estimate_noise_model"};
        if (!pictures) return check.null("pictures");
        if (!model) return check.null("model");
        if (colour != TREL_COLOUR_RGB && colour != TREL_COLOUR_OPPONENT) {
            log.say(TREL_LOG_ERROR,
                    "trel_estimate_noise_model: colour mode %" PRId32 " is none of TREL_COLOUR_*",
                    colour);
            return TREL_ERROR_INVALID_COLOUR;
        }
        if (count < 1) {
            log.say(TREL_LOG_ERROR, "trel_estimate_noise_model: %" PRId32 " pictures", count);
            return TREL_ERROR_INVALID_SIZE;
        }
        std::vector<trel::packed_view> views;
        // Each picture brings its own size and format, so both are checked anew and the step
        // starts from 0 each time. The first bad picture ends the call before any estimating is
        // done.
        for (int32_t i = 0; i < count; ++i) {
            const trel_packed_picture& p = pictures[i];
            std::size_t step = 0;
            int result = check.format(p.format, step);
            if (result == TREL_OK) result = check.size(p.width, p.height, step);
            span covered{};
            if (result == TREL_OK)
                result =
                    check.plane("pixels", p.pixels, p.stride,
                                static_cast<std::size_t>(p.width) * step, 1, p.height, covered);
            if (result != TREL_OK) return result;
            // A view points to the caller's pixels and does not copy them, so they must stay
            // unchanged until the call returns.
            views.push_back({p.pixels, p.stride, step, p.width, p.height});
        }
        std::string why;
        // The reason for a failure comes back as text in `why`, which is logged here because the
        // estimator is not given the logger.
        const int result = trel::estimate_noise_model(views, colour, *model, why);
        if (result != TREL_OK)
            log.say(TREL_LOG_ERROR, "trel_estimate_noise_model: %s", why.c_str());
        return result;
    });
}

}  // extern "C"
