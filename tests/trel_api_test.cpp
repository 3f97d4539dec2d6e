// SPDX-License-Identifier: MIT
// libtrel 1's C interface: its result codes and messages for every kind of
// bad call, pictures with strides and in bytes, contexts on many threads at
// once, and libtrel 0's entry points over it giving the pictures they
// always gave.

#include "trel.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "planes.h"

// The sanitizers report a read of freed memory, which telling a destroyed
// context from a live one is.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_SEES_FREED_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in a nested condition because a compiler without __has_feature could not
// parse it on the same line as the check that it exists.
#define SANITIZER_SEES_FREED_MEMORY 1
#endif
#endif
#ifndef SANITIZER_SEES_FREED_MEMORY
// Defined as 0 when no sanitizer was found, so the test below can use a plain #if on its value.
#define SANITIZER_SEES_FREED_MEMORY 0
#endif

namespace {

using namespace testing_support;

// Drives trel's C interface the way a client program would and checks result codes, log messages
// and pixels. Most tests make a context through make_context, which hands it to a context_ptr,
// fill pictures from seeded noise, call the library and compare the result with a second
// computation of the same picture. A log_record collects what the library logs and has to outlive
// the context that writes to it. The thread tests first compute each result alone and then repeat
// the calls side by side. The last tests run the older gpu_ functions between their init and dinit
// calls and compare them with stored hashes.
struct context_deleter {
    // The pointer is a copy, so destroy clears this parameter and not the one in the unique_ptr,
    // which has already let go of it.
    void operator()(trel_context* context) const { trel_context_destroy(&context); }
};
using context_ptr = std::unique_ptr<trel_context, context_deleter>;

// What a context's log received.
struct log_record {
    struct message {
        int level;
        std::string text;
    };
    std::mutex lock;  // the 8-thread test's contexts share none, but be safe
    std::vector<message> messages;

    // A static member, so that it can be passed as a plain C callback; the object arrives through
    // user, which has to be the log_record given as log_user. The text is copied into a string
    // because nothing here says that the pointer lasts beyond the call.
    static void take(void* user, int32_t level, const char* text) {
        auto* self = static_cast<log_record*>(user);
        const std::lock_guard<std::mutex> held(self->lock);
        self->messages.push_back({level, text});
    }
    // Empties the record as it returns it, so each call gives what was logged since the one
    // before. Tests also call it just to drop earlier messages before the call they examine.
    std::vector<message> taken() {
        const std::lock_guard<std::mutex> held(lock);
        std::vector<message> all;
        all.swap(messages);
        return all;
    }
};

// A context on `device` whose log goes to `log` at `level`; null when it
// cannot be made (said as a failure).
context_ptr make_context(int32_t device, log_record* log = nullptr, int level = TREL_LOG_ERROR,
                         int32_t threads = 0) {
    trel_options options;
    // The defaults come first because they fill in the struct's size, which the library checks,
    // and would overwrite anything set before them.
    trel_options_default(&options);
    options.device = device;
    options.threads = threads;
    options.log_level = level;
    if (log) {
        options.log = log_record::take;
        options.log_user = log;
    }
    trel_context* made = nullptr;
    const int result = trel_context_create(&options, &made);
    // Accepts any result that is not negative. The pointer is wrapped whatever the result, so a
    // context that was made is destroyed, and the caller sees null when there is none.
    EXPECT_GE(result, 0) << trel_result_name(result);
    return context_ptr(made);
}

// Whether OpenCL device 0 can be had here.
bool have_device() {
    // The answer is worked out on the first call and kept, so the device is opened once per
    // process for this question. Initialising a local static is safe between threads.
    static const bool have = [] {
        trel_options options;
        trel_options_default(&options);
        options.device = 0;
        options.log_level = TREL_LOG_NONE;
        trel_context* made = nullptr;
        const int result = trel_context_create(&options, &made);
        context_ptr owned(made);
        // Compared with TREL_OK exactly: a context that fell back to the CPU is also handed out,
        // under TREL_FALLBACK, and would not show that the device exists.
        return result == TREL_OK;
    }();
    return have;
}

// Starts from the defaults, so fields not named here, such as the channel thresholds being off,
// keep the library's values.
trel_params params_of(int levels, float threshold, int colour = TREL_COLOUR_RGB) {
    trel_params p;
    trel_params_default(&p);
    p.levels = levels;
    p.threshold = threshold;
    p.colour = colour;
    return p;
}

// Makes a plane one row high, with mean 128 and deviation 40, and converts each value to a byte.
// The count passes through an int, so it has to fit one.
std::vector<std::uint8_t> noisy_bytes(std::size_t count, unsigned seed) {
    const plane values = noisy_plane(static_cast<int>(count), 1, 128, 40, seed);
    return std::vector<std::uint8_t>(values.begin(), values.end());
}

TEST(TrelApi, DefaultsAreTheDocumentedOnes) {
    trel_params p;
    // Filled with ones first, so a field that the function leaves alone shows up as -1 or as not a
    // number and cannot match by luck.
    std::memset(&p, 0xff, sizeof p);
    trel_params_default(&p);
    EXPECT_EQ(p.size, sizeof p);
    EXPECT_EQ(p.levels, 3);
    EXPECT_EQ(p.threshold, 10.0f);
    EXPECT_EQ(p.colour, TREL_COLOUR_RGB);
    EXPECT_EQ(p.use_channel_thresholds, 0);
    trel_options o;
    std::memset(&o, 0xff, sizeof o);
    trel_options_default(&o);
    EXPECT_EQ(o.size, sizeof o);
    EXPECT_EQ(o.device, TREL_DEVICE_AUTO);
    EXPECT_EQ(o.threads, 0);
    EXPECT_EQ(o.log, nullptr);
    EXPECT_EQ(o.log_user, nullptr);
    EXPECT_EQ(o.log_level, TREL_LOG_ERROR);
    // Null is accepted and ignored; these two lines pass by returning.
    trel_params_default(nullptr);
    trel_options_default(nullptr);
    // The version is packed with the major number from bit 16 up, the minor from bit 8 and the
    // patch lowest, so a version 1.2.3 would be 0x010203.
    EXPECT_EQ(trel_version(), (uint32_t{TREL_VERSION_MAJOR} << 16) |
                                  (uint32_t{TREL_VERSION_MINOR} << 8) | TREL_VERSION_PATCH);
}

TEST(TrelApi, NamesEveryResultCode) {
    struct code_case {
        int code;
        const char* name;
    };
    const std::vector<code_case> codes = {
        {TREL_OK, "TREL_OK"},
        {TREL_FALLBACK, "TREL_FALLBACK"},
        {TREL_ERROR_NULL_POINTER, "TREL_ERROR_NULL_POINTER"},
        {TREL_ERROR_INVALID_CONTEXT, "TREL_ERROR_INVALID_CONTEXT"},
        {TREL_ERROR_BUSY, "TREL_ERROR_BUSY"},
        {TREL_ERROR_INVALID_SIZE, "TREL_ERROR_INVALID_SIZE"},
        {TREL_ERROR_INVALID_STRIDE, "TREL_ERROR_INVALID_STRIDE"},
        {TREL_ERROR_INVALID_PARAMS, "TREL_ERROR_INVALID_PARAMS"},
        {TREL_ERROR_INVALID_FORMAT, "TREL_ERROR_INVALID_FORMAT"},
        {TREL_ERROR_INVALID_COLOUR, "TREL_ERROR_INVALID_COLOUR"},
        {TREL_ERROR_OVERLAP, "TREL_ERROR_OVERLAP"},
        {TREL_ERROR_OUT_OF_MEMORY, "TREL_ERROR_OUT_OF_MEMORY"},
        {TREL_ERROR_INTERNAL, "TREL_ERROR_INTERNAL"},
        {TREL_ERROR_NOT_ESTIMABLE, "TREL_ERROR_NOT_ESTIMABLE"},
    };
    // Gathers the texts seen so far, so that each new one can be checked against them: two codes
    // sharing a message would leave a caller unable to tell them apart.
    std::vector<std::string> meanings;
    for (const code_case& row : codes) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(trel_result_name(row.code), row.name);
        const std::string meaning = trel_strerror(row.code);
        EXPECT_FALSE(meaning.empty());
        EXPECT_EQ(std::count(meanings.begin(), meanings.end(), meaning), 0) << "each its own";
        meanings.push_back(meaning);
    }
    // Values on both sides of the known codes. The smallest int is there because it has no
    // positive counterpart, so code that negated a result to index a table would overflow on it.
    for (int unknown : {2, -13, -1000, std::numeric_limits<int>::min()}) {
        EXPECT_STREQ(trel_result_name(unknown), "TREL_UNKNOWN") << unknown;
        EXPECT_STREQ(trel_strerror(unknown), "an unknown result code") << unknown;
    }
}

// The parameters as a program built against libtrel 1.0's header lays them
// out: the library takes what their size covers and defaults the rest.
struct params_1_0 {
    // size comes first, so the library can read it before it knows which layout it was given. On a
    // 64-bit platform the fields end after 36 bytes while sizeof is 40, which leaves 4 bytes of
    // padding that the size covers but no field owns.
    size_t size;
    int32_t levels;
    float threshold;
    int32_t colour;
    int32_t use_channel_thresholds;
    float channel_thresholds[3];
};

// Filters the same picture twice, once with today's struct and once with the old one holding the
// same settings, and expects equal bits. today's struct starts from the defaults, so it holds in
// its newer fields what the library has to assume for the old struct.
TEST(TrelApi, TakesTheParamsOfLibtrel10) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    ASSERT_NE(context, nullptr);
    constexpr int width = 24, height = 16;
    constexpr std::size_t row = sizeof(float) * width;
    struct call_case {
        const char* name;
        int colour;
        int use_channel_thresholds;
    };
    // The first case goes through trel_filter_plane and the other two through trel_filter_colour,
    // so both entry points meet the old struct.
    for (const call_case& row_case : {call_case{"one plane", TREL_COLOUR_RGB, 0},
                                      call_case{"rgb, a threshold a channel", TREL_COLOUR_RGB, 1},
                                      call_case{"opponent colours", TREL_COLOUR_OPPONENT, 0}}) {
        SCOPED_TRACE(row_case.name);
        params_1_0 old;
        // The padding after the last field too, which is no field to take.
        std::memset(&old, 0x5a, sizeof old);
        old.size = sizeof old;
        old.levels = 4;
        old.threshold = 12.0f;
        old.colour = row_case.colour;
        old.use_channel_thresholds = row_case.use_channel_thresholds;
        // Three different values, so that channels taken in the wrong order would change the
        // result. They take effect only in the case that turns use_channel_thresholds on.
        old.channel_thresholds[0] = 6.0f;
        old.channel_thresholds[1] = 12.0f;
        old.channel_thresholds[2] = 18.0f;
        trel_params now = params_of(4, 12.0f, row_case.colour);
        now.use_channel_thresholds = row_case.use_channel_thresholds;
        std::copy(old.channel_thresholds, old.channel_thresholds + 3, now.channel_thresholds);
        // As a program built against the old header hands them, through the
        // library's pointer type.
        const auto* given = static_cast<const trel_params*>(static_cast<const void*>(&old));
        plane expected[3], got[3];
        for (int c = 0; c < 3; ++c)
            expected[c] = got[c] = noisy_plane(width, height, 100 + 20 * c, 20, 40 + c);
        // The same condition that names the single-plane case: RGB with one threshold for all.
        if (row_case.colour == TREL_COLOUR_RGB && !row_case.use_channel_thresholds) {
            ASSERT_EQ(
                trel_filter_plane(context.get(), &now, width, height, expected[0].data(), row),
                TREL_OK);
            ASSERT_EQ(trel_filter_plane(context.get(), given, width, height, got[0].data(), row),
                      TREL_OK);
        } else {
            const size_t strides[3] = {row, row, row};
            float* const want[3] = {expected[0].data(), expected[1].data(), expected[2].data()};
            float* const have[3] = {got[0].data(), got[1].data(), got[2].data()};
            ASSERT_EQ(trel_filter_colour(context.get(), &now, width, height, want, strides),
                      TREL_OK);
            ASSERT_EQ(trel_filter_colour(context.get(), given, width, height, have, strides),
                      TREL_OK);
        }
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got[c], expected[c]) << "plane " << c;
        // Makes the unfiltered plane again from its seed. Without this check, two calls that both
        // did nothing would pass the comparison above.
        EXPECT_NE(expected[0], noisy_plane(width, height, 100, 20, 40)) << "filtered";
    }
}

// Regression: libtrel 1.0's trel_params_default, which its programs call
// with their smaller struct, fills that struct and nothing after it.
TEST(TrelApi, Libtrel10sDefaultsFillItsStructAlone) {
    using fill_function = void (*)(params_1_0*);
    // Asks for the function under its TREL_1.0 symbol version, the one old programs are bound to;
    // a direct call from here would reach the version this test was linked with.
    const auto fill =
        reinterpret_cast<fill_function>(dlvsym(RTLD_DEFAULT, "trel_params_default", "TREL_1.0"));
    ASSERT_NE(fill, nullptr) << dlerror();
    // The bytes after the struct are as many as today's whole struct, so a function that filled in
    // the newer layout by mistake would write into them, where it shows, and not beyond the
    // object.
    struct guarded {
        params_1_0 params;
        unsigned char after[sizeof(trel_params)];
    } filled;
    std::memset(&filled, 0x5a, sizeof filled);
    fill(&filled.params);
    EXPECT_EQ(filled.params.size, sizeof(params_1_0));
    EXPECT_EQ(filled.params.levels, 3);
    EXPECT_EQ(filled.params.threshold, 10.0f);
    EXPECT_EQ(filled.params.colour, TREL_COLOUR_RGB);
    EXPECT_EQ(filled.params.use_channel_thresholds, 0);
    // Every byte has to keep its 0x5a; a count below the array's size means something was written
    // there.
    EXPECT_EQ(std::count(std::begin(filled.after), std::end(filled.after), 0x5a),
              static_cast<std::ptrdiff_t>(sizeof filled.after))
        << "nothing written past the struct";
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    ASSERT_NE(context, nullptr);
    constexpr int width = 24, height = 16;
    // expected is declared first and got is a copy of it, so both calls start from the same noise.
    plane expected = noisy_plane(width, height, 120, 20, 50), got = expected;
    const trel_params now = params_of(3, 10.0f);
    ASSERT_EQ(trel_filter_plane(context.get(), &now, width, height, expected.data(),
                                sizeof(float) * width),
              TREL_OK);
    // Passes the struct just as the old function filled it, which shows that the library accepts
    // its size field too, and compares with today's defaults of 3 levels and threshold 10.
    ASSERT_EQ(
        trel_filter_plane(context.get(),
                          static_cast<const trel_params*>(static_cast<const void*>(&filled.params)),
                          width, height, got.data(), sizeof(float) * width),
        TREL_OK);
    EXPECT_EQ(got, expected);
}

// The buffers a bad call is handed, each filled with what it held before,
// so that a call that touched them shows.
struct call_fixture {
    // Small on purpose: 24 x 16 gives a float row of 96 bytes, a number that the expected error
    // messages contain. The initialisers use fixed seeds, so each new fixture starts with the same
    // contents.
    static constexpr int width = 24, height = 16;
    plane red = noisy_plane(width, height, 100, 30, 1);
    plane green = noisy_plane(width, height, 120, 30, 2);
    plane blue = noisy_plane(width, height, 140, 30, 3);
    // Room for the planes' overlaps below: one plane whose rows another's
    // share.
    plane shared = noisy_plane(width, 2 * height, 110, 30, 4);
    // Room for two RGBA pictures, 2 x 4 x 24 x 16 = 3072 bytes, so that an output placed one row
    // into the input still lies inside the buffer.
    std::vector<std::uint8_t> packed = noisy_bytes(std::size_t{4} * width * height * 2, 5);
    std::vector<std::uint8_t> bytes[3] = {noisy_bytes(std::size_t{width} * height, 6),
                                          noisy_bytes(std::size_t{width} * height, 7),
                                          noisy_bytes(std::size_t{width} * height, 8)};
    std::vector<std::uint8_t> out_bytes[3] = {bytes[0], bytes[1], bytes[2]};
    // Starts at a negative value, which no noise level has, so an estimate written by a refused
    // call shows.
    float sigma[3] = {-1.0f, -1.0f, -1.0f};

    // Copies every buffer as raw bytes. Comparing bytes and not floats also finds a zero that
    // changed its sign, and does not trip over values that are not equal to themselves.
    std::vector<std::vector<std::uint8_t>> snapshot() const {
        std::vector<std::vector<std::uint8_t>> all;
        for (const plane* p : {&red, &green, &blue, &shared}) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(p->data());
            all.emplace_back(b, b + p->size() * sizeof(float));
        }
        all.push_back(packed);
        for (const auto& b : bytes) all.push_back(b);
        for (const auto& b : out_bytes) all.push_back(b);
        const auto* s = reinterpret_cast<const std::uint8_t*>(sigma);
        all.emplace_back(s, s + sizeof sigma);
        return all;
    }
};

struct error_case {
    const char* name;
    // A std::function, so that a row can carry its own captured parameters as well as the call.
    std::function<int(trel_context*, call_fixture&)> call;
    int expected;
    const char* said;  // a part of the error message; null: nothing logged
};

constexpr std::size_t row_of_floats = sizeof(float) * call_fixture::width;

// Filters the red plane in place, so after a call that succeeds the fixture's red no longer holds
// its original noise.
int filter_plane_with(trel_context* c, call_fixture& f, const trel_params& p) {
    return trel_filter_plane(c, &p, f.width, f.height, f.red.data(), row_of_floats);
}

int filter_colour_with(trel_context* c, call_fixture& f, const trel_params& p) {
    float* const planes[3] = {f.red.data(), f.green.data(), f.blue.data()};
    const size_t strides[3] = {row_of_floats, row_of_floats, row_of_floats};
    return trel_filter_colour(c, &p, f.width, f.height, planes, strides);
}

// Builds the table of refused calls. Each row departs from a good call in the respect its name
// states, so the code and message belong to that fault. The rows capture their parameters by value
// because they are run after this function has returned.
std::vector<error_case> bad_calls() {
    const trel_params good = params_of(2, 10.0f);
    // Applies one change to a copy of the good parameters. It holds references to locals, which is
    // fine as it is used only while the table is being built.
    const auto with = [&](const std::function<void(trel_params&)>& change) {
        trel_params p = good;
        change(p);
        return p;
    };
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    constexpr int w = call_fixture::width, h = call_fixture::height;
    return {
        {"null params",
         [](trel_context* c, call_fixture& f) {
             return trel_filter_plane(c, nullptr, f.width, f.height, f.red.data(), row_of_floats);
         },
         TREL_ERROR_NULL_POINTER, "params is null"},
        {"params of another size",
         [p = with([](trel_params& p) { p.size -= 4; })](trel_context* c, call_fixture& f) {
             // Four bytes less than today's struct has to be refused even though the size of
             // libtrel 1.0's struct is accepted: a smaller size is not enough in itself.
             return filter_plane_with(c, f, p);
         },
         TREL_ERROR_INVALID_PARAMS, "params' size"},
        {"levels 0", [p = with([](trel_params& p) {
                          p.levels = 0;
                      })](trel_context* c, call_fixture& f) { return filter_plane_with(c, f, p); },
         TREL_ERROR_INVALID_PARAMS, "levels 0 is not 1 to 16"},
        {"levels 17",
         [p = with([](trel_params& p) { p.levels = 17; })](trel_context* c, call_fixture& f) {
             return filter_colour_with(c, f, p);
         },
         TREL_ERROR_INVALID_PARAMS, "levels 17 is not 1 to 16"},
        {"a negative threshold",
         [p = with([](trel_params& p) { p.threshold = -1.0f; })](trel_context* c, call_fixture& f) {
             return filter_plane_with(c, f, p);
         },
         TREL_ERROR_INVALID_PARAMS, "threshold -1 is not a finite number"},
        {"a threshold that is not a number",
         [p = with([nan](trel_params& p) { p.threshold = nan; })](
             trel_context* c, call_fixture& f) { return filter_colour_with(c, f, p); },
         TREL_ERROR_INVALID_PARAMS, "is not a finite number"},
        {"an infinite threshold",
         [p = with([inf](trel_params& p) { p.threshold = inf; })](
             trel_context* c, call_fixture& f) { return filter_plane_with(c, f, p); },
         TREL_ERROR_INVALID_PARAMS, "threshold inf is not a finite number"},
        {"a channel's threshold that is not a number",
         [p = with([nan](trel_params& p) {
              // Only the middle threshold is bad, so the message has to pick out green and not
              // just report the first channel.
              p.use_channel_thresholds = 1;
              p.channel_thresholds[0] = 5.0f;
              p.channel_thresholds[1] = nan;
              p.channel_thresholds[2] = 5.0f;
          })](trel_context* c, call_fixture& f) { return filter_colour_with(c, f, p); },
         TREL_ERROR_INVALID_PARAMS, "green threshold"},
        {"a colour mode of none",
         [p = with([](trel_params& p) { p.colour = 7; })](trel_context* c, call_fixture& f) {
             return filter_colour_with(c, f, p);
         },
         TREL_ERROR_INVALID_COLOUR, "colour mode 7"},
        {"no columns",
         [good](trel_context* c, call_fixture& f) {
             return trel_filter_plane(c, &good, 0, f.height, f.red.data(), row_of_floats);
         },
         TREL_ERROR_INVALID_SIZE, "a 0x16 picture has no pixels"},
        {"a negative height",
         [good](trel_context* c, call_fixture& f) {
             return trel_filter_packed(c, &good, f.width, -3, TREL_FORMAT_RGB24, f.packed.data(),
                                       3 * w, f.packed.data(), 3 * w);
         },
         TREL_ERROR_INVALID_SIZE, "has no pixels"},
        {"a picture too large to address",
         [good](trel_context* c, call_fixture& f) {
             // The stride is exactly one row, 4 x 2147483647 bytes, so nothing is wrong with it;
             // the whole picture would take just under 2 to the power 64 bytes, and the size has
             // to be refused before memory is touched.
             return trel_filter_plane(c, &good, INT32_MAX, INT32_MAX, f.red.data(),
                                      std::size_t{4} * INT32_MAX);
         },
         TREL_ERROR_INVALID_SIZE, "too large to address"},
        {"a null plane",
         [good](trel_context* c, call_fixture& f) {
             return trel_filter_plane(c, &good, f.width, f.height, nullptr, row_of_floats);
         },
         TREL_ERROR_NULL_POINTER, "plane is null"},
        {"a null array of planes",
         [good](trel_context* c, call_fixture& f) {
             const size_t strides[3] = {row_of_floats, row_of_floats, row_of_floats};
             return trel_filter_colour(c, &good, f.width, f.height, nullptr, strides);
         },
         TREL_ERROR_NULL_POINTER, "planes is null"},
        {"a null blue plane",
         [good](trel_context* c, call_fixture& f) {
             // Red and green are valid, so the check has to reach the third pointer and name it.
             float* const planes[3] = {f.red.data(), f.green.data(), nullptr};
             const size_t strides[3] = {row_of_floats, row_of_floats, row_of_floats};
             return trel_filter_colour(c, &good, f.width, f.height, planes, strides);
         },
         TREL_ERROR_NULL_POINTER, "the blue plane is null"},
        {"a stride shorter than a row",
         [good](trel_context* c, call_fixture& f) {
             // 96 - 4 = 92 bytes, still a whole number of floats, so the length is the one thing
             // wrong with it.
             return trel_filter_plane(c, &good, f.width, f.height, f.red.data(), row_of_floats - 4);
         },
         TREL_ERROR_INVALID_STRIDE, "stride 92 is less than a row, 96 bytes"},
        {"a stride of no whole floats",
         [good](trel_context* c, call_fixture& f) {
             // 98 bytes is longer than a row but not a multiple of 4. Half the height keeps the
             // rows inside the plane, 8 x 98 = 784 of its 1536 bytes.
             return trel_filter_plane(c, &good, f.width, f.height / 2, f.red.data(),
                                      row_of_floats + 2);
         },
         TREL_ERROR_INVALID_STRIDE, "is not a whole number of floats"},
        {"a plane not on a float's boundary",
         [good](trel_context* c, call_fixture& f) {
             // One byte past the start of the plane, with a valid stride; half the height leaves
             // room for the shift.
             auto* off = reinterpret_cast<float*>(reinterpret_cast<char*>(f.red.data()) + 1);
             return trel_filter_plane(c, &good, f.width, f.height / 2, off, row_of_floats);
         },
         TREL_ERROR_INVALID_STRIDE, "is not a whole number of floats"},
        {"rows that reach beyond the address space",
         [good](trel_context* c, call_fixture& f) {
             // The stride is a multiple of 4 and longer than a row, so it passes both simpler
             // checks. With 64-bit sizes it is 2 to the power 63 less 4, and the fifteen steps to
             // the last row cannot be added to any address.
             return trel_filter_plane(c, &good, f.width, f.height, f.red.data(),
                                      std::numeric_limits<std::size_t>::max() / 8 * 4);
         },
         TREL_ERROR_INVALID_STRIDE, "reach beyond the address space"},
        {"colour planes that share rows",
         [good](trel_context* c, call_fixture& f) {
             // Green begins at row 15 of the shared plane while red covers rows 0 to 15, so they
             // have exactly one row in common, the smallest overlap of whole rows.
             float* const planes[3] = {f.shared.data(), f.shared.data() + w * (h - 1),
                                       f.blue.data()};
             const size_t strides[3] = {row_of_floats, row_of_floats, row_of_floats};
             return trel_filter_colour(c, &good, f.width, f.height, planes, strides);
         },
         TREL_ERROR_OVERLAP, "the red plane and the green plane overlap"},
        {"a pixel format of none",
         [good](trel_context* c, call_fixture& f) {
             return trel_filter_packed(c, &good, f.width, f.height, 9, f.packed.data(), 3 * w,
                                       f.packed.data(), 3 * w);
         },
         TREL_ERROR_INVALID_FORMAT, "pixel format 9"},
        {"a packed output a row into its input",
         [good](trel_context* c, call_fixture& f) {
             // Writing output row 0 here would replace input row 1 before it was read.
             return trel_filter_packed(c, &good, f.width, f.height, TREL_FORMAT_RGBA,
                                       f.packed.data(), 4 * w, f.packed.data() + 4 * w, 4 * w);
         },
         TREL_ERROR_OVERLAP, "in and out overlap"},
        {"a packed output on its input with another stride",
         [good](trel_context* c, call_fixture& f) {
             // Filtering in place is allowed when both strides agree. With 72 against 96 bytes,
             // output row 1 covers bytes 96 to 167 and runs into input row 2, which starts at 144.
             return trel_filter_packed(c, &good, f.width, f.height / 2, TREL_FORMAT_RGB24,
                                       f.packed.data(), 3 * w, f.packed.data(), 4 * w);
         },
         TREL_ERROR_OVERLAP, "in and out overlap"},
        {"a packed stride shorter than a row of RGBA",
         [good](trel_context* c, call_fixture& f) {
             // 72 bytes would be a full row of RGB24 but is 24 short for RGBA, so the check has to
             // take the format into account. The output's stride is right, and the message names
             // in.
             return trel_filter_packed(c, &good, f.width, f.height, TREL_FORMAT_RGBA,
                                       f.packed.data(), 3 * w, f.packed.data(), 4 * w);
         },
         TREL_ERROR_INVALID_STRIDE, "in's stride 72 is less than a row, 96 bytes"},
        {"an output plane of bytes on another channel's input",
         [good](trel_context* c, call_fixture& f) {
             const uint8_t* const in[3] = {f.bytes[0].data(), f.bytes[1].data(), f.bytes[2].data()};
             // Green's output is red's input buffer, so the check has to compare outputs with the
             // inputs of other channels and not just with their own.
             uint8_t* const out[3] = {f.out_bytes[0].data(), f.bytes[0].data(),
                                      f.out_bytes[2].data()};
             const size_t strides[3] = {w, w, w};
             return trel_filter_colour8(c, &good, f.width, f.height, in, strides, out, strides);
         },
         TREL_ERROR_OVERLAP, "the red input and the green output overlap"},
        {"two output planes of bytes in one",
         [good](trel_context* c, call_fixture& f) {
             const uint8_t* const in[3] = {f.bytes[0].data(), f.bytes[1].data(), f.bytes[2].data()};
             // Blue's output starts one row into green's. The height is halved so that it still
             // ends inside that buffer.
             uint8_t* const out[3] = {f.out_bytes[0].data(), f.out_bytes[1].data(),
                                      f.out_bytes[1].data() + w};
             const size_t strides[3] = {w, w, w};
             return trel_filter_colour8(c, &good, f.width, f.height / 2, in, strides, out, strides);
         },
         TREL_ERROR_OVERLAP, "the green output and the blue output overlap"},
        {"no output strides",
         [good](trel_context* c, call_fixture& f) {
             const uint8_t* const in[3] = {f.bytes[0].data(), f.bytes[1].data(), f.bytes[2].data()};
             uint8_t* const out[3] = {f.out_bytes[0].data(), f.out_bytes[1].data(),
                                      f.out_bytes[2].data()};
             const size_t strides[3] = {w, w, w};
             return trel_filter_colour8(c, &good, f.width, f.height, in, strides, out, nullptr);
         },
         TREL_ERROR_NULL_POINTER, "out_strides is null"},
        {"an estimate with nowhere to go",
         [](trel_context* c, call_fixture& f) {
             // The buffer, size and stride are all valid here; the missing result array is what
             // has to be refused.
             return trel_estimate_noise(c, f.width, f.height, TREL_FORMAT_RGB24, f.packed.data(),
                                        3 * w, nullptr);
         },
         TREL_ERROR_NULL_POINTER, "sigma is null"},
        {"an estimate of planes, which it does not take",
         [](trel_context* c, call_fixture& f) {
             return trel_estimate_noise(c, f.width, f.height, 5, f.packed.data(), 3 * w, f.sigma);
         },
         TREL_ERROR_INVALID_FORMAT, "pixel format 5"},
    };
}

// Every bad call returns its code, says why in the context's log at
// TREL_LOG_ERROR (one message), leaves every buffer untouched, and leaves
// the context as good as before: the next call filters.
TEST(TrelApi, RefusesEachBadCallWithItsCodeAndReason) {
    log_record log;
    // Logs at the debug level, so that any extra message a refused call produced would be counted
    // below, not just errors.
    const context_ptr context = make_context(TREL_DEVICE_CPU, &log, TREL_LOG_DEBUG);
    ASSERT_NE(context, nullptr);
    for (const error_case& row : bad_calls()) {
        SCOPED_TRACE(row.name);
        call_fixture f;
        const auto before = f.snapshot();
        // Drops what making the context and the previous row's good call logged.
        log.taken();
        // Compares the names of the codes, so that a failure prints two readable names and not two
        // numbers.
        EXPECT_STREQ(trel_result_name(row.call(context.get(), f)), trel_result_name(row.expected));
        const auto said = log.taken();
        // An ASSERT, because the lines below read the first message.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].level, TREL_LOG_ERROR);
        EXPECT_NE(said[0].text.find(row.said), std::string::npos) << said[0].text;
        EXPECT_TRUE(f.snapshot() == before) << "a buffer was touched";
        const trel_params p = params_of(1, 10.0f);
        // Reuses the context and the same buffers for a valid call, which would fail if the
        // refusal had left the context marked as busy or half set up.
        EXPECT_EQ(filter_plane_with(context.get(), f, p), TREL_OK);
        // The noise is made again from red's seed; a result equal to it would mean the call
        // returned success without filtering.
        EXPECT_NE(f.red, plane(noisy_plane(f.width, f.height, 100, 30, 1)));
    }
}

// Bad options make no context, say why, and leave the pointer null. A log
// level the library cannot take sends the reason where a default context's
// errors go, standard error.
TEST(TrelApi, RefusesBadOptions) {
    struct option_case {
        const char* name;
        // Changes one field of otherwise default options, after the log has been set, so a row
        // decides alone what is wrong.
        std::function<void(trel_options&)> change;
        const char* said;
        bool on_standard_error;
    };
    const std::vector<option_case> cases = {
        {"options of another size", [](trel_options& o) { o.size += 8; }, "options' size", true},
        {"a device below TREL_DEVICE_AUTO", [](trel_options& o) { o.device = -3; }, "device -3",
         false},
        {"negative threads", [](trel_options& o) { o.threads = -1; }, "threads -1", false},
        {"too many threads", [](trel_options& o) { o.threads = 1025; }, "threads 1025", false},
        {"a log level above debug", [](trel_options& o) { o.log_level = 5; }, "log level 5", true},
    };
    for (const option_case& row : cases) {
        SCOPED_TRACE(row.name);
        log_record log;
        trel_options options;
        trel_options_default(&options);
        options.log = log_record::take;
        options.log_user = &log;
        row.change(options);
        // Gives the pointer a value that is not null before the call. Were it null already, the
        // check below could not tell whether the library had cleared it.
        alignas(std::max_align_t) unsigned char somewhere[16];
        trel_context* made = reinterpret_cast<trel_context*>(somewhere);
        // Captured for every row, including those whose reason belongs in the callback, so that a
        // message in the wrong place is noticed.
        testing::internal::CaptureStderr();
        EXPECT_EQ(trel_context_create(&options, &made), TREL_ERROR_INVALID_PARAMS);
        const std::string on_stderr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(made, nullptr);
        const auto logged = log.taken();
        // Picks the place where the reason is due. An empty log gives an empty string, so a
        // missing message fails the search below and does not read past the end of a vector.
        const std::string said = row.on_standard_error ? on_stderr
                                 : logged.empty()      ? std::string()
                                                       : logged[0].text;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        // The other place has to stay empty, so the reason is said in one of the two and not in
        // both.
        EXPECT_EQ(row.on_standard_error ? logged.empty() : on_stderr.empty(), true);
    }
    testing::internal::CaptureStderr();
    // With nowhere to store a context there are no options to name a log either, so the whole text
    // on standard error can be compared.
    EXPECT_EQ(trel_context_create(nullptr, nullptr), TREL_ERROR_NULL_POINTER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trel: trel_context_create: context is null\n");
}

// A call with no context, a destroyed one or memory that is none returns
// its code and logs nothing (there is no log to reach); destroying twice
// or through a null pointer does nothing.
TEST(TrelApi, TellsAContextThatIsNoneOrGone) {
    call_fixture f;
    const trel_params p = params_of(2, 10.0f);
    EXPECT_EQ(filter_plane_with(nullptr, f, p), TREL_ERROR_NULL_POINTER);
    EXPECT_STREQ(trel_context_device(nullptr), "");
    // Memory that never was a context.
    alignas(std::max_align_t) unsigned char not_a_context[512];
    std::memset(not_a_context, 0x5a, sizeof not_a_context);
    auto* fake = reinterpret_cast<trel_context*>(not_a_context);
    EXPECT_EQ(filter_plane_with(fake, f, p), TREL_ERROR_INVALID_CONTEXT);
    // This memory is on the stack, so destroy may clear the pointer but must not try to free what
    // it points to.
    trel_context_destroy(&fake);
    EXPECT_EQ(fake, nullptr) << "the caller's pointer is cleared";
    trel_context_destroy(nullptr);
#if SANITIZER_SEES_FREED_MEMORY
    GTEST_SKIP() << "a destroyed context's memory is read, which the sanitizer reports";
#else
    log_record log;
    context_ptr context = make_context(TREL_DEVICE_CPU, &log);
    trel_context* copy = context.get();
    // Takes ownership away from the context_ptr, which would otherwise destroy the same context
    // again at the end of the test. copy keeps the old address for the calls after it is gone.
    trel_context* gone = context.release();
    trel_context_destroy(&gone);
    EXPECT_EQ(gone, nullptr);
    const auto before = f.snapshot();
    EXPECT_EQ(filter_plane_with(copy, f, p), TREL_ERROR_INVALID_CONTEXT);
    EXPECT_TRUE(f.snapshot() == before);
    trel_context_destroy(&copy);  // a second time: nothing
    EXPECT_TRUE(log.messages.empty());
#endif
}

// Waits, up to a time limit, for a condition another thread sets.
class latch {
public:
    // The flag is set under the lock, so a waiter cannot check it and fall asleep between the
    // change and the notification. Once open it stays open.
    void open() {
        {
            const std::lock_guard<std::mutex> held(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Returns at once if the latch is already open, so the order of open and wait does not matter.
    // The result is false when 30 seconds pass, which turns a hang into a failed check.
    bool wait() {
        std::unique_lock<std::mutex> held(lock_);
        return changed_.wait_for(held, std::chrono::seconds(30), [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A call made while another call is under way on the same context is
// refused, and neither its pictures nor the other call suffer. The first
// call is held in the log callback, during the call, while the second is
// made from another thread.
TEST(TrelApi, RefusesACallWhileAnotherRunsOnTheContext) {
    // Two latches put the threads in order: the first call logs its error and opens in_call, the
    // other thread makes its call and opens second_done, and only then does the callback let the
    // first call return.
    struct held_log {
        latch in_call, second_done;
        bool waited = false;
    } held;
    trel_options options;
    trel_options_default(&options);
    options.device = TREL_DEVICE_CPU;
    options.log_level = TREL_LOG_ERROR;
    options.log_user = &held;
    // Captures nothing, so it converts to a C function pointer; the latches come in through user.
    // Its wait is what keeps the first call under way.
    options.log = [](void* user, int32_t, const char*) {
        auto* h = static_cast<held_log*>(user);
        h->in_call.open();
        h->waited = h->second_done.wait();
    };
    trel_context* made = nullptr;
    ASSERT_EQ(trel_context_create(&options, &made), TREL_OK);
    const context_ptr context(made);
    call_fixture first, second;
    const auto before = second.snapshot();
    // Starts as TREL_OK, so if the second call is not made because the wait timed out, the check
    // for TREL_ERROR_BUSY fails.
    int second_result = TREL_OK;
    std::thread other([&] {
        if (held.in_call.wait())
            second_result = filter_plane_with(context.get(), second, params_of(2, 10.0f));
        // Opened whether or not the call was made, so that the callback does not have to wait out
        // its time limit.
        held.second_done.open();
    });
    // A bad call, so that the log is called during it.
    EXPECT_EQ(filter_plane_with(context.get(), first, params_of(0, 10.0f)),
              TREL_ERROR_INVALID_PARAMS);
    // Joined before second_result and second are read, which makes the other thread's writes
    // visible here without a lock.
    other.join();
    EXPECT_TRUE(held.waited);
    EXPECT_EQ(second_result, TREL_ERROR_BUSY);
    EXPECT_TRUE(second.snapshot() == before);
    EXPECT_EQ(filter_plane_with(context.get(), second, params_of(2, 10.0f)), TREL_OK)
        << "free again once the first call returned";
}

// With no callback, errors go to standard error as "trel: " lines, and
// nothing else does at the default level: not the device taken, not the
// speed.
TEST(TrelApi, SaysErrorsAloneOnStandardErrorByDefault) {
    // Capturing starts before the context is made, so that anything said while a device is chosen
    // would be caught as well.
    testing::internal::CaptureStderr();
    trel_context* made = nullptr;
    // Null options stand for the defaults, so this context has no callback.
    const int created = trel_context_create(nullptr, &made);
    const context_ptr context(made);
    ASSERT_GE(created, 0);
    call_fixture f;
    EXPECT_EQ(filter_plane_with(context.get(), f, params_of(2, 10.0f)), TREL_OK);
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "") << "the device and the speed are not errors";
    testing::internal::CaptureStderr();
    // Two checks in one: the refusal goes to standard error, and it comes as a single line made of
    // the prefix, the function's name and the reason.
    EXPECT_EQ(filter_plane_with(context.get(), f, params_of(20, 10.0f)), TREL_ERROR_INVALID_PARAMS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trel: trel_filter_plane: levels 20 is not 1 to 16\n");
}

// The device named at TREL_LOG_INFO; a device that cannot be had a
// fallback, said at TREL_LOG_WARN, and the context on the CPU path.
TEST(TrelApi, SaysWhereItFilters) {
    log_record log;
    trel_options options;
    trel_options_default(&options);
    // A number chosen to be beyond any real machine's devices, so the fallback can be tested
    // wherever the test runs.
    options.device = 1000;
    options.log_level = TREL_LOG_INFO;
    options.log = log_record::take;
    options.log_user = &log;
    trel_context* made = nullptr;
    EXPECT_EQ(trel_context_create(&options, &made), TREL_FALLBACK);
    context_ptr context(made);
    ASSERT_NE(context, nullptr);
    auto said = log.taken();
    // One message means that the warning stands alone: the CPU path is not announced a second time
    // at the info level.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, TREL_LOG_WARN);
    EXPECT_NE(said[0].text.find("filtering runs on the CPU"), std::string::npos) << said[0].text;
    EXPECT_STREQ(trel_context_device(context.get()), "the CPU");
    // Placed after the fallback checks, which need no device, so these run everywhere.
    if (!have_device()) GTEST_SKIP() << "no OpenCL device";
    options.device = 0;
    context.reset();
    EXPECT_EQ(trel_context_create(&options, &made), TREL_OK);
    // made now holds the new context, and the context_ptr, emptied above, takes it over. The log
    // was drained before, so the next message read belongs to this context.
    context.reset(made);
    said = log.taken();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, TREL_LOG_INFO);
    EXPECT_NE(said[0].text.find("filtering on OpenCL device 0, "), std::string::npos);
    EXPECT_NE(std::string(trel_context_device(context.get())), "the CPU");
}

// What a context runs on for what it asks, on this machine. The library's
// choice (the default) takes no OpenCL device that runs on the CPUs, as
// PoCL's does, and says so at the debug level; a device asked for by its
// number is taken even then. Machines with a GPU are covered by the choice's
// own table (trel_test's DeviceChoice).
TEST(TrelApi, ChoosesTheCpuPathWhereTheOnlyDevicesAreCpus) {
    // Reads the library's own default for device, so the first row follows it if it changes and
    // still expects the CPU path.
    trel_options defaults;
    trel_options_default(&defaults);
    struct device_case {
        const char* name;
        int32_t asked;
        bool needs_device;  // the row needs an OpenCL device here
        bool on_cpu_path;   // what it runs on
        const char* said;   // at TREL_LOG_DEBUG or above, in some message
    };
    const std::vector<device_case> cases = {
        {"the default", defaults.device, false, true, "filtering on the library's CPU path"},
        {"the library's choice", TREL_DEVICE_AUTO, false, true, "library's CPU path"},
        {"the CPU path", TREL_DEVICE_CPU, false, true, ""},
        {"device 0 by its number", 0, true, false, "filtering on OpenCL device 0, "},
    };
    {
        // Looks ahead for a device that is not a CPU. Where one exists, the automatic choice would
        // take it and the first two rows would not hold, so the whole test is skipped.
        log_record log;
        const context_ptr chosen = make_context(TREL_DEVICE_AUTO, &log, TREL_LOG_DEBUG);
        for (const auto& message : log.taken()) {
            if (message.text.find("is the first that is not a CPU") != std::string::npos)
                GTEST_SKIP() << "an OpenCL device here that is not a CPU: " << message.text;
        }
    }
    for (const device_case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.needs_device && !have_device()) continue;
        log_record log;
        const context_ptr context = make_context(row.asked, &log, TREL_LOG_DEBUG);
        ASSERT_NE(context, nullptr);
        // A flat plane is enough: its values do not matter, only that a filter call runs on the
        // context and may add its messages to the log.
        std::vector<float> values(64 * 64, 100.0f);
        const trel_params params = params_of(1, 5.0f);
        EXPECT_GE(trel_filter_plane(context.get(), &params, 64, 64, values.data(), 64 * 4), 0);
        EXPECT_EQ(std::string(trel_context_device(context.get())) == "the CPU", row.on_cpu_path);
        // Joins the messages, since the wanted text may be in any of them. The row for the CPU
        // path has an empty text, which is found in every string, so that row checks the device
        // alone.
        std::string all;
        for (const auto& message : log.taken()) all += message.text + "\n";
        EXPECT_NE(all.find(row.said), std::string::npos) << all;
    }
}

// The paths a context may take.
std::vector<int32_t> devices_here() {
    std::vector<int32_t> devices = {TREL_DEVICE_CPU};
    if (have_device()) devices.push_back(0);
    return devices;
}

std::string device_name(int32_t device) {
    return device == TREL_DEVICE_CPU ? "the CPU path" : "OpenCL device " + std::to_string(device);
}

// A plane whose rows lie apart gives what the same plane without the gaps
// gives, and the bytes between its rows are neither read nor written.
TEST(TrelApi, FiltersPlanesWhoseRowsLieApart) {
    // Both sizes are odd and not multiples of a power of two, so edges are not hidden by
    // convenient dimensions.
    constexpr int width = 45, height = 33;
    const plane tight = noisy_plane(width, height, 128, 25, 9);
    for (int32_t device : devices_here()) {
        SCOPED_TRACE(device_name(device));
        const context_ptr context = make_context(device);
        for (int levels : {1, 3, 5}) {
            SCOPED_TRACE("levels " + std::to_string(levels));
            const trel_params p = params_of(levels, 15.0f);
            plane expected = tight;
            ASSERT_EQ(trel_filter_plane(context.get(), &p, width, height, expected.data(),
                                        sizeof(float) * width),
                      TREL_OK);
            for (std::size_t gap : {std::size_t{1}, std::size_t{19}}) {
                // Counted in floats, and turned into bytes at the call: a gap of 1 makes rows of
                // 46 floats, 184 bytes apart.
                const std::size_t stride = width + gap;
                // Filled with values that are not numbers, which works both ways: a gap read into
                // the filter would spread into the picture and differ from expected, and a gap
                // written to would stop being one.
                plane spread(stride * height, std::nanf(""));
                for (int y = 0; y < height; ++y)
                    std::copy(tight.begin() + y * width, tight.begin() + (y + 1) * width,
                              spread.begin() + y * stride);
                ASSERT_EQ(trel_filter_plane(context.get(), &p, width, height, spread.data(),
                                            sizeof(float) * stride),
                          TREL_OK);
                // Differences are counted and checked once, so a broken picture gives one failure
                // and not one for every pixel.
                int wrong = 0, gaps_written = 0;
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x)
                        wrong += spread[y * stride + x] != expected[y * width + x];
                    for (std::size_t x = width; x < stride; ++x)
                        gaps_written += !std::isnan(spread[y * stride + x]);
                }
                EXPECT_EQ(wrong, 0) << "gap " << gap;
                EXPECT_EQ(gaps_written, 0) << "gap " << gap;
            }
        }
    }
}

// One picture in every form the library takes: three float planes, three
// planes of bytes, packed RGB and packed RGBA, with rows apart or not; in
// each the same channels come out, alpha as it came.
TEST(TrelApi, GivesTheSamePictureInEveryForm) {
    constexpr int width = 53, height = 37;
    constexpr std::size_t pixels = std::size_t{width} * height;
    std::vector<std::uint8_t> channels[3];
    // Each channel has its own seed, so that swapped channels would show.
    for (unsigned c = 0; c < 3; ++c) channels[c] = noisy_bytes(pixels, 20 + c);
    struct setting {
        const char* name;
        trel_params params;
    };
    // Gives the three channels unlike thresholds, one of them 0, so that a threshold applied to
    // the wrong channel changes the result. own_rgb below repeats them without the opponent
    // colours.
    trel_params own = params_of(4, 12.0f, TREL_COLOUR_OPPONENT);
    own.use_channel_thresholds = 1;
    own.channel_thresholds[0] = 5.0f;
    own.channel_thresholds[1] = 0.0f;
    own.channel_thresholds[2] = 30.0f;
    trel_params own_rgb = own;
    own_rgb.colour = TREL_COLOUR_RGB;
    const std::vector<setting> settings = {
        {"one by one", params_of(2, 15.0f)},
        {"opponent colours", params_of(5, 15.0f, TREL_COLOUR_OPPONENT)},
        {"each channel its threshold", own_rgb},
        {"opponent colours, the channels' thresholds", own},
        {"threshold 0", params_of(3, 0.0f, TREL_COLOUR_OPPONENT)},
    };
    for (int32_t device : devices_here()) {
        const context_ptr context = make_context(device);
        for (const setting& row : settings) {
            SCOPED_TRACE(device_name(device) + ", " + row.name);
            // Three float planes, the oracle.
            plane floats[3];
            for (int c = 0; c < 3; ++c) floats[c].assign(channels[c].begin(), channels[c].end());
            float* const planes[3] = {floats[0].data(), floats[1].data(), floats[2].data()};
            const size_t float_strides[3] = {sizeof(float) * width, sizeof(float) * width,
                                             sizeof(float) * width};
            ASSERT_GE(trel_filter_colour(context.get(), &row.params, width, height, planes,
                                         float_strides),
                      0);
            std::vector<std::uint8_t> expected[3];
            // Turns the reference into bytes by a plain conversion, which drops any fraction; the
            // byte forms must match it exactly.
            for (int c = 0; c < 3; ++c)
                for (float v : floats[c]) expected[c].push_back(static_cast<std::uint8_t>(v));
            // Each channel as filter_plane gives it, one by one.
            if (row.params.colour == TREL_COLOUR_RGB) {
                for (int c = 0; c < 3; ++c) {
                    trel_params alone = row.params;
                    // trel_filter_plane takes one threshold, so the channel's own value is moved
                    // into it when the channels have theirs.
                    alone.threshold = row.params.use_channel_thresholds
                                          ? row.params.channel_thresholds[c]
                                          : row.params.threshold;
                    plane p(channels[c].begin(), channels[c].end());
                    ASSERT_GE(trel_filter_plane(context.get(), &alone, width, height, p.data(),
                                                sizeof(float) * width),
                              0);
                    EXPECT_EQ(p, floats[c]) << "channel " << c;
                }
            }
            // Planes of bytes, rows 3 bytes apart, into other planes.
            {
                constexpr std::size_t stride = width + 3;
                std::vector<std::uint8_t> in[3], out[3];
                for (int c = 0; c < 3; ++c) {
                    in[c].assign(stride * height, 0);
                    // Input and output differ in their filling, 0 and 0x77, so gap bytes copied
                    // across from the input would be seen.
                    out[c].assign(stride * height, 0x77);
                    for (int y = 0; y < height; ++y)
                        std::copy_n(channels[c].begin() + y * width, width,
                                    in[c].begin() + y * stride);
                }
                const uint8_t* const from[3] = {in[0].data(), in[1].data(), in[2].data()};
                uint8_t* const to[3] = {out[0].data(), out[1].data(), out[2].data()};
                const size_t strides[3] = {stride, stride, stride};
                ASSERT_GE(trel_filter_colour8(context.get(), &row.params, width, height, from,
                                              strides, to, strides),
                          0);
                int wrong = 0, gaps = 0;
                for (int c = 0; c < 3; ++c)
                    for (int y = 0; y < height; ++y) {
                        for (int x = 0; x < width; ++x)
                            wrong += out[c][y * stride + x] != expected[c][y * width + x];
                        for (std::size_t x = width; x < stride; ++x)
                            gaps += out[c][y * stride + x] != 0x77;
                    }
                EXPECT_EQ(wrong, 0) << "planes of bytes";
                EXPECT_EQ(gaps, 0) << "planes of bytes: the bytes between rows";
            }
            // Packed, RGB and RGBA, in place and into another picture.
            for (const int32_t format : {TREL_FORMAT_RGB24, TREL_FORMAT_RGBA}) {
                const std::size_t step = format == TREL_FORMAT_RGB24 ? 3 : 4;
                // Gives strides of 164 bytes for RGB24 and 217 for RGBA. Neither is a multiple of
                // the pixel size, so code that steps by whole pixels from row to row would go
                // astray.
                const std::size_t stride = step * width + 5;
                std::vector<std::uint8_t> in(stride * height, 0);
                for (std::size_t i = 0; i < pixels; ++i) {
                    // Splits the pixel number into row and column: with RGB24, pixel 54 is row 1,
                    // column 1, so its bytes begin at 164 + 3 = 167.
                    const std::size_t at = (i / width) * stride + (i % width) * step;
                    for (int c = 0; c < 3; ++c) in[at + c] = channels[c][i];
                    // Varies from pixel to pixel and wraps at 256 (pixel 20 gives 260, stored as
                    // 4), so alpha that was shifted, filtered or set to a constant is detected.
                    if (step == 4) in[at + 3] = static_cast<std::uint8_t>(i * 13);
                }
                for (const bool in_place : {false, true}) {
                    SCOPED_TRACE(std::string(step == 3 ? "RGB24" : "RGBA") +
                                 (in_place ? ", in place" : ", into another picture"));
                    // In place, the output starts as a copy of the input and is passed as both;
                    // otherwise it starts as 0x77, so bytes left unwritten differ from what is
                    // expected.
                    std::vector<std::uint8_t> out =
                        in_place ? in : std::vector<std::uint8_t>(in.size(), 0x77);
                    const std::uint8_t* const source = in_place ? out.data() : in.data();
                    ASSERT_GE(trel_filter_packed(context.get(), &row.params, width, height, format,
                                                 source, stride, out.data(), stride),
                              0);
                    int wrong = 0, alpha = 0, gaps = 0;
                    for (std::size_t i = 0; i < pixels; ++i) {
                        const std::size_t at = (i / width) * stride + (i % width) * step;
                        for (int c = 0; c < 3; ++c) wrong += out[at + c] != expected[c][i];
                        if (step == 4) alpha += out[at + 3] != static_cast<std::uint8_t>(i * 13);
                    }
                    // What the gaps should hold depends on the run: the input's 0 in place, the
                    // filling of 0x77 in a separate output.
                    for (int y = 0; y < height; ++y)
                        for (std::size_t b = step * width; b < stride; ++b)
                            gaps += out[y * stride + b] != (in_place ? 0 : 0x77);
                    EXPECT_EQ(wrong, 0);
                    EXPECT_EQ(alpha, 0) << "alpha as it came";
                    EXPECT_EQ(gaps, 0) << "the bytes between rows";
                }
            }
        }
    }
}

// The estimate reads packed RGB and RGBA alike, rows apart or not, and
// takes its noise from the colour channels alone.
TEST(TrelApi, EstimatesNoiseInPackedPicturesOfEitherFormat) {
    constexpr int width = 120, height = 90;
    constexpr std::size_t pixels = std::size_t{width} * height;
    const std::vector<std::uint8_t> noise = noisy_bytes(3 * pixels, 31);
    // Made with one thread for both formats, so the two estimates are taken under the same
    // conditions.
    const context_ptr context = make_context(TREL_DEVICE_CPU, nullptr, TREL_LOG_ERROR, 1);
    float rgb[3] = {};
    ASSERT_EQ(trel_estimate_noise(context.get(), width, height, TREL_FORMAT_RGB24, noise.data(),
                                  3 * width, rgb),
              TREL_OK);
    // noisy_bytes was asked for a deviation of 40, so the estimate has to come within a tenth of
    // it. This ties the result to a known answer before the two formats are compared with each
    // other.
    EXPECT_NEAR(rgb[0], 40.0f, 4.0f);
    for (const std::size_t gap : {std::size_t{0}, std::size_t{7}}) {
        SCOPED_TRACE("rows " + std::to_string(gap) + " bytes apart");
        // With a gap of 7 the rows are 487 bytes apart, so the second row does not start on a
        // multiple of 4.
        const std::size_t stride = 4 * width + gap;
        std::vector<std::uint8_t> rgba(stride * height, 0);
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::size_t at = (i / width) * stride + (i % width) * 4;
            for (int c = 0; c < 3; ++c) rgba[at + c] = noise[3 * i + c];
            rgba[at + 3] = static_cast<std::uint8_t>(i * 101);  // noisy alpha, not a channel
        }
        float found[3] = {};
        ASSERT_EQ(trel_estimate_noise(context.get(), width, height, TREL_FORMAT_RGBA, rgba.data(),
                                      stride, found),
                  TREL_OK);
        // Exact equality, since both calls see the same colour bytes and differ only in how these
        // are laid out.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(found[c], rgb[c]) << "channel " << c;
    }
}

// Work for one thread: a call and its picture, on a context of its own.
struct thread_job {
    const char* name;
    int32_t device;
    // Makes its picture anew on each run and returns the result, so runs on different threads
    // share no buffers.
    std::function<std::vector<std::uint8_t>(trel_context*)> run;  // the picture's bytes after
};

// Lets float results be compared bit for bit and stored in the same form as the packed ones.
std::vector<std::uint8_t> bytes_of(const plane& p) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p.data());
    return std::vector<std::uint8_t>(b, b + p.size() * sizeof(float));
}

// Four jobs for each device, which differ in size, form and levels, so that contexts running side
// by side are doing different work and a mix-up between them would alter a result.
std::vector<thread_job> thread_jobs() {
    std::vector<thread_job> jobs;
    for (int32_t device : devices_here()) {
        jobs.push_back({"a plane, 3 levels", device, [](trel_context* c) {
                            plane p = noisy_plane(96, 64, 128, 20, 41);
                            const trel_params params = params_of(3, 20.0f);
                            EXPECT_GE(trel_filter_plane(c, &params, 96, 64, p.data(), 4 * 96), 0);
                            return bytes_of(p);
                        }});
        jobs.push_back(
            {"three planes, opponent colours, matched blocks", device, [](trel_context* c) {
                 plane p[3] = {noisy_plane(70, 50, 90, 15, 42), noisy_plane(70, 50, 120, 15, 43),
                               noisy_plane(70, 50, 150, 15, 44)};
                 float* const planes[3] = {p[0].data(), p[1].data(), p[2].data()};
                 const size_t strides[3] = {4 * 70, 4 * 70, 4 * 70};
                 const trel_params params = params_of(4, 15.0f, TREL_COLOUR_OPPONENT);
                 EXPECT_GE(trel_filter_colour(c, &params, 70, 50, planes, strides), 0);
                 std::vector<std::uint8_t> all;
                 // Joins the three planes in order, so one comparison covers them all.
                 for (const plane& q : p) {
                     const auto b = bytes_of(q);
                     all.insert(all.end(), b.begin(), b.end());
                 }
                 return all;
             }});
        jobs.push_back({"packed RGBA, rows apart", device, [](trel_context* c) {
                            // A row holds 63 x 4 = 252 bytes of pixels and 8 of gap. The gap bytes
                            // are part of the result, so a stray write there counts as a
                            // difference.
                            std::vector<std::uint8_t> rgba = noisy_bytes(std::size_t{260} * 40, 45);
                            const trel_params params = params_of(2, 25.0f);
                            EXPECT_GE(trel_filter_packed(c, &params, 63, 40, TREL_FORMAT_RGBA,
                                                         rgba.data(), 260, rgba.data(), 260),
                                      0);
                            return rgba;
                        }});
        jobs.push_back({"packed RGB24 and its estimate", device, [](trel_context* c) {
                            std::vector<std::uint8_t> rgb =
                                noisy_bytes(std::size_t{3} * 81 * 55, 46);
                            // The estimate is fed into the filter as the channels' thresholds, so
                            // a wrong estimate on a busy machine would change the picture as well.
                            float sigma[3];
                            EXPECT_EQ(trel_estimate_noise(c, 81, 55, TREL_FORMAT_RGB24, rgb.data(),
                                                          3 * 81, sigma),
                                      TREL_OK);
                            // The general threshold of 0 is a placeholder, set aside by
                            // use_channel_thresholds on the next line.
                            trel_params params = params_of(5, 0.0f, TREL_COLOUR_OPPONENT);
                            params.use_channel_thresholds = 1;
                            std::copy(sigma, sigma + 3, params.channel_thresholds);
                            EXPECT_GE(trel_filter_packed(c, &params, 81, 55, TREL_FORMAT_RGB24,
                                                         rgb.data(), 3 * 81, rgb.data(), 3 * 81),
                                      0);
                            return rgb;
                        }});
    }
    return jobs;
}

// Regression: a process's first contexts, made on 8 threads at once, all
// listed the OpenCL devices at once, and the platforms' setup crashed inside
// the first listing. CTest runs each test in a process of its own, so these
// are the process's first calls into the library.
TEST(TrelApiThreads, AProcesssFirstContextsMayBeMadeOnSeveralThreadsAtOnce) {
    constexpr int threads = 8;
    // A vector of int and not of bool: threads may write neighbouring ints at once, while a vector
    // of bool packs several flags into one byte.
    std::vector<int> made(threads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            // Each thread reports in and then spins until all eight have, so the contexts are
            // asked for at nearly the same moment. Thread start-up alone would spread the calls
            // out.
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            trel_context* context = nullptr;
            // Stored and checked after the join, so the checks run on one thread.
            made[t] = trel_context_create(nullptr, &context) == TREL_OK && context != nullptr;
            trel_context_destroy(&context);
        });
    }
    for (std::thread& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_TRUE(made[t]) << "thread " << t;
}

// Contexts on 8 threads at once, each running its job over and over: each
// result is the one the same call gives alone.
TEST(TrelApiThreads, ContextsOnEightThreadsAtOnceEachGiveTheirOwnPictures) {
    const std::vector<thread_job> jobs = thread_jobs();
    // These reference results are computed one after another before any thread starts.
    std::vector<std::vector<std::uint8_t>> alone;
    for (const thread_job& job : jobs) {
        const context_ptr context = make_context(job.device);
        alone.push_back(job.run(context.get()));
    }
    constexpr int threads = 8, rounds = 4;
    std::vector<int> wrong(threads, 0), made(threads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            // With four jobs, threads 0 and 4 run the same one on separate contexts; with eight,
            // each thread has its own.
            const thread_job& job = jobs[t % jobs.size()];
            // Two threads to a core at most, so that eight fit any machine.
            const context_ptr context = make_context(job.device, nullptr, TREL_LOG_ERROR, 2);
            // Recorded before the barrier, which a thread passes even without a context; were it
            // to leave early, the others would spin forever.
            made[t] = context != nullptr;
            // All start together, so that their calls overlap.
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            // Without a context the loop is skipped, and the failure is reported through made. The
            // references came from contexts with the default thread count, so results must not
            // depend on that number either.
            for (int round = 0; round < rounds && context; ++round)
                wrong[t] += job.run(context.get()) != alone[t % jobs.size()];
        });
    }
    for (std::thread& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) {
        const thread_job& job = jobs[t % jobs.size()];
        SCOPED_TRACE("thread " + std::to_string(t) + ": " + job.name + " on " +
                     device_name(job.device));
        // Checked apart from the results, because a thread that got no context has no wrong
        // pictures to count.
        EXPECT_TRUE(made[t]);
        EXPECT_EQ(wrong[t], 0) << "results unlike the call's alone, of " << rounds;
    }
}

// The pictures libtrel 0's entry points gave on the CPU path before they
// became a layer over libtrel 1, as a 64-bit FNV-1a of the result's float
// bits: planes from noisy_plane (mean 60, 120, 180 for red, green and blue,
// deviation 20, seeds 3 x seed + channel).
struct legacy_case {
    const char* name;
    int width, height, levels;
    float threshold;
    int colour;  // -1: one plane through gpu_trel_filter
    unsigned seed;
    std::uint64_t hash;
};

// Takes each float's bits from the low byte up by shifting, so the hash does not depend on the
// machine's byte order. The stored hashes rest on this start value, multiplier and order; changing
// any of them would invalidate the whole table.
std::uint64_t fnv1a(const std::vector<plane>& planes) {
    std::uint64_t hash = 1469598103934665603ull;
    for (const plane& p : planes)
        for (float v : p) {
            std::uint32_t bits;
            // Copies the bits, as reading a float through an integer pointer is undefined. Hashing
            // bits makes even the last digit of a result count.
            std::memcpy(&bits, &v, sizeof bits);
            for (int k = 0; k < 4; ++k) {
                hash ^= (bits >> (8 * k)) & 0xff;
                hash *= 1099511628211ull;
            }
        }
    return hash;
}

TEST(TrelLegacy, GivesThePicturesItAlwaysGave) {
    const std::vector<legacy_case> cases = {
        {"one plane, 1 level", 97, 61, 1, 10.0f, -1, 1, 0xf77989777888ad27ull},
        {"one plane, 3 levels", 97, 61, 3, 20.0f, -1, 2, 0xabe1c0b929650096ull},
        // Levels 5 and 16 gave these at first, when every level from 4 on gave 4's.
        {"one plane, matched blocks", 160, 90, 4, 12.0f, -1, 3, 0x14aae978b18de66full},
        {"a tall column", 7, 300, 4, 8.0f, -1, 4, 0x6573642bbee30bdfull},
        {"colours one by one", 64, 48, 2, 15.0f, TREL_COLOUR_RGB, 5, 0x2dd65bac802ee23aull},
        {"opponent colours", 64, 48, 2, 15.0f, TREL_COLOUR_OPPONENT, 6, 0x5d8581017f6995a7ull},
        {"opponent colours, matched blocks", 81, 47, 4, 9.5f, TREL_COLOUR_OPPONENT, 7,
         0x17e4f4d4f44e40ddull},
    };
    // Catches what the old functions print about the missing device, so it does not clutter the
    // test's output; the text is not checked.
    testing::internal::CaptureStderr();
    gpu_init(1000);  // no such device: the CPU path
    gpu_trel_init();
    testing::internal::GetCapturedStderr();
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    for (const legacy_case& row : cases) {
        SCOPED_TRACE(row.name);
        // Three planes are made for every row, even one that filters a single plane, so the seeds
        // follow one rule: seed 5 gives 15, 16 and 17.
        std::vector<plane> planes;
        for (unsigned c = 0; c < 3; ++c)
            planes.push_back(
                noisy_plane(row.width, row.height, 60.0 + 60 * c, 20, row.seed * 3 + c));
        // Copied before the filter runs, since both interfaces work in place.
        std::vector<plane> ours = planes;
        if (row.colour < 0) {
            gpu_trel_filter(planes[0].data(), row.width, row.height, row.levels, row.threshold);
            // Leaves just the filtered plane, so the two untouched ones do not enter the hash.
            planes.resize(1);
        } else {
            gpu_trel_filter_colour(planes[0].data(), planes[1].data(), planes[2].data(), row.width,
                                   row.height, row.levels, row.threshold, row.colour);
        }
        EXPECT_EQ(fnv1a(planes), row.hash) << "not the picture libtrel 0 gave";
        // libtrel 1's call gives the same bits.
        const trel_params p = params_of(row.levels, row.threshold, std::max(row.colour, 0));
        const std::size_t stride = sizeof(float) * row.width;
        if (row.colour < 0) {
            ASSERT_EQ(
                trel_filter_plane(context.get(), &p, row.width, row.height, ours[0].data(), stride),
                TREL_OK);
            ours.resize(1);
        } else {
            float* const given[3] = {ours[0].data(), ours[1].data(), ours[2].data()};
            const size_t strides[3] = {stride, stride, stride};
            ASSERT_EQ(trel_filter_colour(context.get(), &p, row.width, row.height, given, strides),
                      TREL_OK);
        }
        // Compares the pictures themselves. Where the hash fails too, this tells whether the old
        // interface alone changed or both did.
        EXPECT_TRUE(ours == planes) << "libtrel 1 differs from libtrel 0";
    }
    // Shut down in the reverse order of the set-up above.
    gpu_trel_dinit();
    gpu_dinit();
}

// libtrel 0's entry points may be called from several threads: they take
// turns, and each gets what it gets alone.
TEST(TrelLegacy, TakesCallsFromSeveralThreadsInTurn) {
    testing::internal::CaptureStderr();
    gpu_init(0);
    gpu_trel_init();
    testing::internal::GetCapturedStderr();
    // Two shapes, 50 x 40 and 40 x 70, with different thresholds, so that state left over from one
    // call would not fit the next.
    const plane sources[2] = {noisy_plane(50, 40, 128, 20, 51), noisy_plane(40, 70, 100, 25, 52)};
    // Filtered in place on this thread before the others start, to serve as the reference.
    plane alone[2] = {sources[0], sources[1]};
    gpu_trel_filter(alone[0].data(), 50, 40, 3, 15.0f);
    gpu_trel_filter(alone[1].data(), 40, 70, 3, 25.0f);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < 4; ++t) {
        running.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // A fresh copy each round, because the filter overwrites its input.
                plane p = sources[t % 2];
                if (t % 2 == 0) {
                    gpu_trel_filter(p.data(), 50, 40, 3, 15.0f);
                } else {
                    gpu_trel_filter(p.data(), 40, 70, 3, 25.0f);
                }
                // Each thread adds to its own element, so the counts need no lock.
                wrong[t] += p != alone[t % 2];
            }
        });
    }
    // All threads are joined before the shutdown calls, which must not run while a filter call is
    // still in progress.
    for (std::thread& thread : running) thread.join();
    gpu_trel_dinit();
    gpu_dinit();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
