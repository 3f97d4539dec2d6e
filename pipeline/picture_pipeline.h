// SPDX-License-Identifier: MIT
// picture_pipeline: a video file's pictures decoded ahead on one worker
// thread and, while a filtered rendering is wanted, filtered ahead on
// others, so that the thread that shows them (Brisel's GUI thread, or
// brisel-frames' main thread) only takes pictures that are finished.
//
// Filter workers: on the filter library's CPU path one picture does not
// keep many cores busy all the time (its passes meet at barriers, and the
// conversions and the noise estimate run on fewer threads), so there the
// pipeline filters several pictures at once, each filter worker with a
// context of its own and a share of the CPUs; on an OpenCL device, one.
// However many there are, the pictures are handed out in order.
//
// Order: pictures are handed out in the order the decoder delivers them,
// each exactly once. Nothing of a file is handed out once open() has been
// called for another.
//
// Bounds: at most `limits::pictures` pictures wait to be taken, and no more
// than `limits::bytes` of them with their filtered renderings, but always at
// least one, so that a picture of any size plays, and with a radius R the
// R + 1 that a rendering needs.
//
// Time: with a filter setting's radius R, picture t is filtered with the
// pictures t-R .. t+R of its file (fewer at the file's ends), so a
// rendering waits until the decoder has the pictures after it. The
// pipeline keeps TREL_MAX_RADIUS + 1 pictures behind those waiting, the
// last taken and the ones before it; a seek, or an open at a later first
// picture, decodes the TREL_MAX_RADIUS pictures before its index first
// (they are not handed out), so that a picture's rendering is the same
// bytes however it is reached: played to, sought, or asked for again.
//
// Threads and ownership. The pipeline belongs to one thread, its owner,
// which makes every call below. It runs its filter workers for its whole
// life and a decoder worker for each file: the decoder worker owns that
// file's video_decoder (it opens the file, decodes, and closes it when it
// stops); each filter worker owns its filter stage, with its context of the
// filter library, and is the only thread that uses that context. What the
// workers share with the owner lives in one state record (shared_state)
// guarded by its one mutex: the queue of pictures ahead, each with its
// rendering or the mark of the filter worker that has it in hand, the
// filter wanted, the owner's request for a rendering of the picture it
// shows, and the state of the file. Pictures are immutable once made and
// pass between threads as shared_ptr<const picture>.
//
// Cancellation is checked between pictures, never by killing a thread. The
// destructor stops and joins every worker before anything they use goes;
// only a decoder worker still blocked in the kernel opening or reading its
// file after a second (a FIFO that no one writes, a hung network mount) is
// left behind: it owns everything it touches, hands out nothing more, and
// ends with the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "filter_stage.h"
#include "picture.h"
#include "picture_noise.h"
#include "video_decoder.h"

// The filter library's two parameters, handed over as they stand, and how
// the filter stage hands it the colours. The defaults are where the window
// starts (its sliders) and what brisel-frames filters with when a setting
// is given only in part: 1 level, threshold 10, each channel on its own.
struct filter_setting {
    std::int32_t levels = 1;
    float threshold = 10.0f;
    // Each picture's channels filtered with their own noise estimates
    // (estimate_noise) as thresholds instead; `threshold` is not used then.
    bool estimated_threshold = false;
    filter_colour colour = filter_colour::rgb;
    // The pictures before and after each one that the filter takes with it
    // (rgb_frame_filter::filter_window), 0 to TREL_MAX_RADIUS: 0 filters
    // each picture alone, as the library's filter did before it had time.
    // A noise model's setting (below) filters each picture alone.
    std::int32_t radius = 0;
    // Each picture filtered for its own estimated noise model
    // (rgb_frame_filter::estimate_model, in `colour`), or for `noise_model`
    // where one is given (in its own colour space); `threshold` is not used
    // then. A picture too flat to estimate from is left as decoded.
    bool estimated_model = false;
    std::shared_ptr<const trel_noise_model> noise_model = nullptr;
    // With a model: how much stronger than it the filter works (trel_params'
    // noise_scale), finite and 0 or more; 1 the model as it is.
    float noise_scale = 1.0f;
    // The same bits: a NaN threshold equals itself, so its rendering is
    // made once like any other.
    bool operator==(const filter_setting& other) const;
    bool operator!=(const filter_setting& other) const { return !(*this == other); }
};

// A picture as the owner shows it.
struct rendered_picture {
    picture_ptr decoded;
    // Null when no filter was wanted; `decoded` itself when memory for its
    // filtered rendering could not be had (said once on standard error).
    picture_ptr filtered;
};

// How much may wait to be taken.
struct pipeline_limits {
    std::size_t pictures = 8;
    std::size_t bytes = std::size_t{256} << 20;
    // Filter workers, each filtering a picture at a time: 0, the default,
    // lets the pipeline choose: the number that BRISEL_FILTER_WORKERS holds
    // (1 to 16), else default_filter_workers for the CPUs the library's
    // threads may use (TREL_THREADS, else the process's). Pictures waiting
    // to be taken are bounded as above whatever the count.
    std::size_t filter_workers = 0;
};

// The filter workers a pipeline runs unless told: on an OpenCL device one;
// on the library's CPU path two where there are 2 CPUs or more (one on one
// CPU), each with an even share of them. A picture filtered on fewer
// threads spends less of its time at the passes' barriers and in the parts
// that run on fewer threads, so playback gets closer to what the CPUs can
// do; the cap bounds memory, since each worker holds the library's buffers
// for a picture: playing 1920x1080 at 4 levels the window holds some 690 MB
// with one worker, 840 MB with two and 1 GB with three. A rendering asked
// for alone (a slider moved while stopped) is made on one worker's share.
std::size_t default_filter_workers(bool cpu_path, unsigned cpus);

class picture_pipeline {
public:
    using limits = pipeline_limits;
    // Called on a worker thread (once, see open, on the owner's), with the
    // pipeline's lock held, whenever
    // something the owner may want has changed: the file's state, a picture
    // ready, a rendering done. It must return at once and must not call the
    // pipeline (post an event to the owner's thread).
    using notifier = std::function<void()>;

    // open: the file's first picture is decoded, so it can be shown.
    // failed: it cannot be opened, it yields no picture at all (not even
    // the first: no memory for it, say), or no worker could be started.
    enum class file_state { none, opening, open, failed };

    // The filter workers' stages make their library contexts with `filter`
    // (its device and log) here, building a device's kernels; on the CPU
    // path each takes its share of `filter.threads` (0: of the CPUs).
    explicit picture_pipeline(notifier notify = {}, limits bounds = limits{},
                              filter_stage_options filter = {});
    ~picture_pipeline();
    picture_pipeline(const picture_pipeline&) = delete;
    picture_pipeline& operator=(const picture_pipeline&) = delete;

    // Starts opening `path` on a new decoder worker and returns at once.
    // The file open until now is given up: its worker is told to stop, its
    // pictures are dropped, and none of them is handed out any more. The
    // pictures start at index `first` (video_decoder::seek, on the worker,
    // once the file is open); from a `first` past the end none comes. When
    // no worker can be started the file has failed at once, and the
    // notifier is called here, on the owner's thread.
    void open(boost::filesystem::path path, std::int64_t first = 0);

    // Noise added to every picture of the files opened from now on, on the
    // decoder worker as each is decoded, before anything else sees it
    // (add_gaussian_noise, keyed by the picture's index, so a picture comes
    // with the same noise however it is reached); none: the pictures as
    // decoded. The file open now keeps what it had. A sigma the noise does
    // not take is refused: false, and nothing changes.
    bool set_noise(std::optional<gaussian_noise> noise);

    // Hands out the open file's pictures from index `index` on, as a new
    // open at `first` would, without opening it again: the pictures ahead
    // are dropped and none of them is handed out, and the file's decoder
    // worker seeks (video_decoder::seek) once it has finished the picture it
    // is decoding. From past the end no picture comes. Returns at once;
    // false, doing nothing, unless the file is open and `index` is 0 or more.
    bool seek(std::int64_t index);
    // A seek asked for has not yet been made: no picture of it has come, and
    // the pictures have not ended.
    bool seeking() const;

    // The state of the file open() was last called for; `none` before.
    file_state state() const;
    // Why that file failed, when the system said why: the errno value
    // that opening or reading it met (video_decoder::open_error), or that
    // starting its worker met. 0 while it has not failed, and when it
    // failed for another reason (it is no video, or yields no picture).
    int open_error() const;
    // Blocks until that file is open (its first picture decoded) or has
    // failed to open.
    file_state wait_until_opened() const;
    // The size of its pictures, once it is open; 0 before and on failure.
    int width() const;
    int height() const;
    // Its pictures a second as the file declares them (video_decoder::
    // frame_rate), once it is open; 0 before, on failure and when it
    // declares none.
    double frame_rate() const;
    // The unit of its pictures' timestamps, num / den seconds (video_decoder::
    // time_base), once it is open; 0/1 before and on failure.
    video_decoder::rational time_base() const;

    // How many pictures the file has (video_decoder::picture_count, else the
    // count its stream declares), and every picture's presentation timestamp
    // in time_base() units, in order, where the decoder's read of the packets
    // trusts them. The decoder worker reads them once the first picture is
    // out, so they come a little after the file opens (the owner is
    // notified); -1 and empty until then, on failure and when unknown.
    std::int64_t picture_count() const;
    std::vector<std::int64_t> picture_timestamps() const;

    // The rendering the owner will take from now on: the filter's setting,
    // or none for the pictures as decoded. Filtered work done for another
    // setting is dropped.
    void set_filter(std::optional<filter_setting> filter);

    // The next picture in order, with its filtered rendering when a filter
    // is set, if it is ready; otherwise nothing, at once.
    std::optional<rendered_picture> take_next();
    // The same, but waits for it; nothing once the pictures have ended.
    std::optional<rendered_picture> wait_next();
    // The next picture in order as decoded, if it has been, without taking
    // it (its rendering may still be being made); null otherwise.
    picture_ptr peek_next() const;
    // How many pictures are decoded ahead and not yet taken.
    std::size_t waiting() const;
    // No picture will come any more: the file failed to open, or its
    // decoder has ended and every picture has been taken.
    bool ended() const;
    // The open file's decoder ended before the end of its pictures because
    // memory for the next one could not be had (said on standard error).
    bool short_of_memory() const;

    // The filtered rendering of `decoded` (a picture this pipeline handed
    // out) with `setting`, or `decoded` itself when memory for it could not
    // be had: returned when it has been made; otherwise it is
    // asked of the filter workers ahead of all other work, replacing any
    // earlier such request, and nothing is returned. The owner is notified
    // when it is done. With a radius, only a picture that can_render holds
    // is made (a request for another waits until one replaces it).
    picture_ptr filtered(const picture_ptr& decoded, filter_setting setting);
    // Whether the pipeline holds what a rendering of `decoded` with
    // `radius` takes: `decoded`'s index among the pictures behind and ahead
    // (see Time above), with the `radius` before it; those after it are held
    // or still to come. Always true at radius 0. Otherwise a seek to its
    // index makes it so.
    bool can_render(const picture_ptr& decoded, std::int32_t radius) const;
    // The pictures a rendering of `decoded` with `radius` filters, in time
    // order (`decoded` itself at `current`), when the pipeline holds every
    // one of them now (see Time above); nothing otherwise. Just `decoded` at
    // radius 0.
    struct picture_window {
        std::vector<picture_ptr> pictures;
        std::size_t current = 0;
    };
    std::optional<picture_window> window(const picture_ptr& decoded, std::int32_t radius) const;

    // The rendering of `decoded` that the filter worker finished last at the
    // owner's request (see filtered), with its setting, even when a later
    // request had replaced it meanwhile: while a slider moves, the owner
    // shows each rendering that finishes rather than none until the last.
    // Nothing when no rendering of `decoded` was made on request.
    std::optional<std::pair<filter_setting, picture_ptr>> latest_rendering(
        const picture_ptr& decoded) const;

    // For tests of a slow filter: each rendering takes at least `extra`
    // longer (the worker waits, waking early to stop). 0, the default, adds
    // nothing.
    void slow_filter_for_tests(std::chrono::milliseconds extra);
    // How many filter workers it runs (see pipeline_limits); for tests and
    // benchmarks.
    std::size_t filter_workers() const { return filters_.size(); }
    // How many renderings the filter workers have started and have made; for tests.
    std::uint64_t renderings_started() const;
    std::uint64_t renderings_made() const;

    // How many pipeline workers, of any pipeline, are running in the
    // process now; for tests and diagnostics. A worker counts from the
    // moment its pipeline starts it (in the constructor or in open, before
    // the new thread has run at all) to its last statement, so the owner's
    // next look sees the workers its calls started, however loaded the
    // machine. One of a file given up counts until it has ended; once the
    // pipeline is destroyed none of its workers counts, except a decoder
    // worker it had to leave blocked in the kernel (see above).
    static int running_workers();

    // The workers' side, defined with them.
    struct shared_state;
    struct decoder_worker;

private:
    void reap_decoders();

    std::shared_ptr<shared_state> state_;
    std::optional<gaussian_noise> noise_;
    std::vector<std::unique_ptr<decoder_worker>> decoders_;  // the last is the current file's
    std::vector<std::thread> filters_;
};
