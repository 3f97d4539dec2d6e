// SPDX-License-Identifier: MIT
#include "picture_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter_stage.h"
#include "video_decoder.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<int> workers_running{0};

// Runs `work` on a new thread, counted from here, on the thread that starts
// it, to the worker's last statement. A worker that counted itself only once
// it ran would be missing from the count for as long as the scheduler keeps
// it waiting, which on a loaded machine outlasts a whole file's decoding.
template <typename Work>
std::thread start_worker(Work work) {
    ++workers_running;
    try {
        return std::thread([work = std::move(work)]() mutable {
            work();
            --workers_running;
        });
    } catch (...) {
        --workers_running;  // it never ran
        throw;
    }
}

double milliseconds_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// A reader blocked opening a FIFO that has no writer wakes when a writer
// comes and goes: it then reads the end of the data and the open fails.
// Does nothing to anything but a FIFO, and never blocks.
void unblock_fifo_reader(const boost::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
}

}  // namespace

bool filter_setting::operator==(const filter_setting& other) const {
    const bool same_model =
        noise_model == other.noise_model ||
        (noise_model && other.noise_model &&
         std::memcmp(noise_model.get(), other.noise_model.get(), sizeof *noise_model) == 0);
    return levels == other.levels && estimated_threshold == other.estimated_threshold &&
           colour == other.colour && radius == other.radius &&
           estimated_model == other.estimated_model && same_model &&
           (!(estimated_model || noise_model) ||
            std::memcmp(&noise_scale, &other.noise_scale, sizeof noise_scale) == 0) &&
           (estimated_threshold || estimated_model || noise_model ||
            std::memcmp(&threshold, &other.threshold, sizeof threshold) == 0);
}

struct picture_pipeline::shared_state {
    mutable std::mutex lock;
    std::condition_variable decoder_wake;  // room in the queue, another file, or stop
    std::condition_variable filter_wake;   // work for the filter, or stop
    mutable std::condition_variable
        owner_wake;                         // anything wait_next and wait_until_opened wait for
    std::condition_variable finished_wake;  // a decoder worker has ended

    notifier notify;
    limits bounds;
    bool stopping = false;  // the pipeline is going: every worker ends

    std::uint64_t file = 0;  // which open() the state below is of
    file_state state = file_state::none;
    int open_error = 0;  // failed: the system's errno value, when it said why
    int width = 0;
    int height = 0;
    double frame_rate = 0.0;
    video_decoder::rational time_base;
    bool decoder_ended = false;
    bool decoder_short_of_memory = false;  // it ended for want of memory for a picture
    // Seeks in the open file: each asked for drops what came before it.
    std::uint64_t seeks = 0;              // asked for since the file was opened
    std::optional<std::int64_t> seek_to;  // asked for, not yet taken by the decoder worker
    bool seeking = false;                 // asked for, and the decoder has not yet sought

    struct slot {
        picture_ptr decoded;
        picture_ptr filtered;  // made with `wanted`, or null
        bool in_hand = false;  // a filter worker is making it with `wanted`
    };
    std::deque<slot> queue;
    // The pictures just before the queue's front, in order, at most
    // kept_behind: the last ones taken, or those a seek decoded before its
    // index. Their indexes and the queue's follow on without a gap.
    std::deque<picture_ptr> behind;
    static constexpr std::size_t kept_behind = TREL_MAX_RADIUS + 1;

    std::optional<filter_setting> wanted;

    struct render_request {
        picture_ptr decoded;
        filter_setting setting;
        picture_ptr result;    // null until made
        bool in_hand = false;  // a filter worker is making it
    } request;
    // The last request's rendering that finished after another request
    // had replaced it: kept for latest_rendering.
    render_request superseded;
    std::chrono::milliseconds filter_delay{0};  // slow_filter_for_tests
    std::uint64_t renderings_started = 0;
    std::uint64_t renderings = 0;

    std::int64_t picture_count = -1;
    std::vector<std::int64_t> timestamps;

    bool filter_failure_said = false;

    void changed() {
        owner_wake.notify_all();
        if (notify) notify();
    }

    std::size_t picture_bytes() const { return static_cast<std::size_t>(width) * height * 3; }

    // Each picture ahead counts with the rendering it will get, made or not;
    // the pictures a rendering's window needs ahead always have room.
    bool has_room() const {
        const std::size_t each = picture_bytes() * (wanted ? 2 : 1);
        const std::size_t needed = 1 + static_cast<std::size_t>(wanted ? wanted->radius : 0);
        return queue.size() < std::max(needed, bounds.pictures) &&
               (queue.size() < needed || (queue.size() + 1) * each <= bounds.bytes);
    }

    // The held picture of `index`, or null.
    picture_ptr held(std::int64_t index) const {
        for (const picture_ptr& p : behind)
            if (p->index == index) return p;
        for (const slot& s : queue)
            if (s.decoded->index == index) return s.decoded;
        return nullptr;
    }

    // The window a rendering of `decoded` with `radius` filters: the
    // pictures of indexes index-radius .. index+radius of the file, in
    // order, with where `decoded` is among them; nothing while one that
    // is to come has not been decoded, or when one before it is not held.
    struct window {
        std::vector<picture_ptr> pictures;
        std::size_t current = 0;
    };
    std::optional<window> window_of(const picture_ptr& decoded, std::int32_t radius) const {
        window made;
        const std::int64_t index = decoded->index;
        for (std::int64_t i = std::max<std::int64_t>(0, index - radius); i <= index + radius; ++i) {
            if (i == index) {
                made.current = made.pictures.size();
                made.pictures.push_back(decoded);
                continue;
            }
            picture_ptr p = held(i);
            if (p) {
                made.pictures.push_back(std::move(p));
            } else if (i < index || !decoder_ended || seeking) {
                return std::nullopt;  // not held, or still to come
            } else {
                break;  // past the file's end
            }
        }
        return made;
    }

    bool front_ready() const { return !queue.empty() && (!wanted || queue.front().filtered); }

    bool pictures_ended() const {
        return state == file_state::none || state == file_state::failed ||
               (state == file_state::open && !seeking && decoder_ended && queue.empty());
    }

    // The decoder worker of `file` is to stop what it is doing: the file is
    // given up, or a seek is asked for.
    bool interrupted(std::uint64_t file, std::uint64_t seek) const {
        return stopping || this->file != file || seek_to || seeks != seek;
    }

    std::optional<rendered_picture> take_front() {
        if (!front_ready()) return std::nullopt;
        slot front = std::move(queue.front());
        queue.pop_front();
        behind.push_back(front.decoded);
        if (behind.size() > kept_behind) behind.pop_front();
        decoder_wake.notify_one();
        return rendered_picture{std::move(front.decoded),
                                wanted ? std::move(front.filtered) : nullptr};
    }

    // In-hand marks go too: what the workers make for the old setting is
    // dropped when it is done, and the pictures are filtered anew.
    void drop_filtered() {
        for (slot& s : queue) {
            s.filtered.reset();
            s.in_hand = false;
        }
    }
};

// One file's worker: it owns the file's decoder from open to close.
struct picture_pipeline::decoder_worker {
    struct status {
        bool finished = false;  // guarded by the state's lock
    };
    boost::filesystem::path path;
    std::shared_ptr<status> done = std::make_shared<status>();
    std::thread thread;
};

namespace {

using shared_state = picture_pipeline::shared_state;
using file_state = picture_pipeline::file_state;

// The decoder's next picture, or null when its pictures have ended; a
// picture that memory cannot be had for ends them too, with `no_memory` set.
// `noise`, when given, is added to it.
picture_ptr decode_picture(video_decoder& decoder, std::int64_t index,
                           const std::optional<gaussian_noise>& noise, bool& no_memory) {
    const auto start = clock_type::now();
    try {
        auto made = std::make_shared<picture>();
        made->index = index;
        made->width = decoder.width();
        made->height = decoder.height();
        made->rgb.resize(static_cast<std::size_t>(made->width) * made->height * 3);
        if (!decoder.next_frame(made->rgb.data())) return nullptr;
        made->seconds = decoder.picture_time();
        made->timestamp = decoder.delivered_timestamp;
        if (noise) {
            add_gaussian_noise(made->rgb.data(), made->width, made->height, noise->sigma,
                               noise->seed, index);
        }
        made->work_ms = milliseconds_since(start);
        return made;
    } catch (const std::bad_alloc&) {
        no_memory = true;
        return nullptr;
    }
}

// The pictures from `index` on, each as the queue has room for it, until
// they end or the worker is interrupted; `seek` is the seek they follow.
void decode_pictures(shared_state& s, video_decoder& decoder, std::uint64_t file,
                     std::uint64_t seek, std::int64_t index,
                     const std::optional<gaussian_noise>& noise) {
    for (;; ++index) {
        {
            std::unique_lock<std::mutex> held(s.lock);
            s.decoder_wake.wait(held, [&] { return s.interrupted(file, seek) || s.has_room(); });
            if (s.interrupted(file, seek)) return;
        }
        bool no_memory = false;
        picture_ptr made = decode_picture(decoder, index, noise, no_memory);
        if (no_memory) {
            std::fprintf(stderr,
                         "brisel: no memory for another %dx%d picture; playback ends here\n",
                         decoder.width(), decoder.height());
        }

        const std::lock_guard<std::mutex> held(s.lock);
        if (s.interrupted(file, seek)) return;  // made for a place given up
        if (!made) {
            s.decoder_ended = true;
            s.decoder_short_of_memory = no_memory;
            s.filter_wake.notify_all();  // the last windows are whole now
            s.changed();
            return;
        }
        s.queue.push_back({std::move(made), nullptr});
        s.filter_wake.notify_all();  // it may complete a window
        s.changed();
    }
}

// Seeks to `index`, having decoded into `before` the pictures before it
// that a window may take (TREL_MAX_RADIUS of them, fewer near the start):
// false when no picture comes from `index` on, it being past the end.
bool seek_with_before(video_decoder& decoder, std::int64_t index,
                      const std::optional<gaussian_noise>& noise,
                      std::vector<picture_ptr>& before) {
    const std::int64_t from = std::max<std::int64_t>(0, index - TREL_MAX_RADIUS);
    if (!decoder.seek(from)) return false;
    for (std::int64_t i = from; i < index; ++i) {
        bool no_memory = false;
        picture_ptr made = decode_picture(decoder, i, noise, no_memory);
        if (!made) return false;
        before.push_back(std::move(made));
    }
    return true;
}

void run_decoder(std::shared_ptr<shared_state> s,
                 std::shared_ptr<picture_pipeline::decoder_worker::status> done, std::uint64_t file,
                 boost::filesystem::path path, std::int64_t first,
                 std::optional<gaussian_noise> noise) {
    {
        video_decoder decoder;
        // A file counts as open once its first picture is decoded: one
        // that opens but yields no picture cannot be shown either.
        bool no_memory = false;
        picture_ptr picture_0 =
            decoder.open(path) ? decode_picture(decoder, 0, noise, no_memory) : nullptr;
        const bool opened = picture_0 != nullptr;
        // Starting further on, the pictures before `first` are not wanted;
        // from past the end none comes.
        std::vector<picture_ptr> before;
        const bool started =
            first == 0 || (opened && seek_with_before(decoder, first, noise, before));
        {
            const std::lock_guard<std::mutex> held(s->lock);
            if (!s->stopping && s->file == file) {
                s->state = opened ? file_state::open : file_state::failed;
                s->open_error = opened ? 0 : decoder.open_error();
                s->width = opened ? decoder.width() : 0;
                s->height = opened ? decoder.height() : 0;
                s->frame_rate = opened ? decoder.frame_rate() : 0.0;
                s->time_base = opened ? decoder.time_base() : video_decoder::rational{};
                if (opened && first == 0) {
                    s->queue.push_back({std::move(picture_0), nullptr});
                    s->filter_wake.notify_one();
                }
                if (opened && started) s->behind.assign(before.begin(), before.end());
                if (opened && !started) s->decoder_ended = true;
                s->changed();
            }
        }
        if (opened) {
            // Read here, once the first picture is out, rather than at the
            // first seek: the window counts and times the pictures by them.
            std::int64_t count = decoder.picture_count();
            if (count < 0) count = decoder.declared_picture_count();
            const std::lock_guard<std::mutex> held(s->lock);
            if (!s->stopping && s->file == file) {
                s->picture_count = count;
                if (decoder.timing.usable) s->timestamps = decoder.timing.pictures;
                s->changed();
            }
        }
        if (opened && started) decode_pictures(*s, decoder, file, 0, first == 0 ? 1 : first, noise);
        // The file stays open, as the window's last picture's source and
        // for seeks, until it is given up.
        std::unique_lock<std::mutex> held(s->lock);
        for (;;) {
            s->decoder_wake.wait(held,
                                 [&] { return s->stopping || s->file != file || s->seek_to; });
            if (s->stopping || s->file != file) break;
            const std::int64_t index = *s->seek_to;
            const std::uint64_t seek = s->seeks;
            s->seek_to.reset();
            held.unlock();
            std::vector<picture_ptr> before;
            const bool sought = seek_with_before(decoder, index, noise, before);
            held.lock();
            if (s->interrupted(file, seek)) continue;  // another seek, or the file given up
            s->seeking = false;
            s->decoder_ended = !sought;  // from past the end nothing comes
            if (sought) s->behind.assign(before.begin(), before.end());
            s->filter_wake.notify_all();
            s->changed();
            if (!sought) continue;
            held.unlock();
            decode_pictures(*s, decoder, file, seek, index, noise);
            held.lock();
        }
        held.unlock();
        decoder.close();
    }
    const std::lock_guard<std::mutex> held(s->lock);
    done->finished = true;
    s->finished_wake.notify_all();
}

struct filter_job {
    picture_ptr decoded;
    filter_setting setting;
    bool for_request = false;
    shared_state::window window;  // decoded with its neighbours
};

// The owner's request first, then the pictures ahead in order, each once
// the pictures of its window are there; each is marked in hand, so that
// another worker takes the next.
bool next_filter_job(shared_state& s, filter_job& job) {
    if (s.request.decoded && !s.request.result && !s.request.in_hand) {
        if (auto window = s.window_of(s.request.decoded, s.request.setting.radius)) {
            s.request.in_hand = true;
            job = {s.request.decoded, s.request.setting, true, std::move(*window)};
            return true;
        }
    }
    if (!s.wanted) return false;
    for (shared_state::slot& slot : s.queue) {
        if (slot.filtered || slot.in_hand) continue;
        if (auto window = s.window_of(slot.decoded, s.wanted->radius)) {
            slot.in_hand = true;
            job = {slot.decoded, *s.wanted, false, std::move(*window)};
            return true;
        }
    }
    return false;
}

// The picture as decoded stands in for its rendering; said once.
void say_filter_failure(shared_state& s, const picture& source, const char* why) {
    const std::lock_guard<std::mutex> held(s.lock);
    if (!s.filter_failure_said) {
        s.filter_failure_said = true;
        std::fprintf(stderr,
                     "brisel: %s a %dx%d picture; the unfiltered rendering is shown instead\n", why,
                     source.width, source.height);
    }
}

// `made` from `source` for the setting's model, given or estimated, times
// its scale; its thresholds the model's mid deviations so scaled. Too flat a picture to estimate
// from is left as decoded, with thresholds of 0.
void filter_modelled(rgb_frame_filter& stage, const filter_setting& setting, const picture& source,
                     picture& made) {
    const auto width = static_cast<std::uint64_t>(source.width);
    const auto height = static_cast<std::uint64_t>(source.height);
    trel_noise_model model;
    if (setting.noise_model) {
        model = *setting.noise_model;
    } else {
        const std::uint8_t* const pictures[1] = {source.rgb.data()};
        if (stage.estimate_model(pictures, 1, width, height, setting.colour, model) != TREL_OK) {
            made.rgb = source.rgb;
            made.thresholds = {0.0f, 0.0f, 0.0f};
            return;
        }
    }
    for (int c = 0; c < 3; ++c)
        made.thresholds[c] = setting.noise_scale * model.sigma[c][TREL_NOISE_LEVELS / 2];
    stage.filter(made.rgb.data(), source.rgb.data(), width, height, setting.levels, model,
                 setting.noise_scale);
}

picture_ptr filter_picture(shared_state& s, rgb_frame_filter& stage, const filter_job& job) {
    const picture& source = *job.decoded;
    const auto start = clock_type::now();
    try {
        auto made = std::make_shared<picture>();
        made->index = source.index;
        made->timestamp = source.timestamp;
        made->width = source.width;
        made->height = source.height;
        made->rgb.resize(source.rgb.size());
        if (job.setting.estimated_model || job.setting.noise_model) {
            filter_modelled(stage, job.setting, source, *made);
        } else {
            const float threshold = job.setting.threshold;
            made->thresholds =
                job.setting.estimated_threshold
                    ? estimate_noise(source.rgb.data(), static_cast<std::uint64_t>(source.width),
                                     static_cast<std::uint64_t>(source.height))
                    : channel_values{threshold, threshold, threshold};
            const auto width = static_cast<std::uint64_t>(source.width);
            const auto height = static_cast<std::uint64_t>(source.height);
            if (job.window.pictures.size() <= 1) {
                stage.filter(made->rgb.data(), source.rgb.data(), width, height, job.setting.levels,
                             made->thresholds, job.setting.colour);
            } else {
                std::vector<const std::uint8_t*> pictures;
                for (const picture_ptr& p : job.window.pictures) {
                    // One file's pictures share its decoder's size; the stage
                    // takes no other window.
                    if (p->width != source.width || p->height != source.height) {
                        say_filter_failure(s, source, "pictures of another size beside");
                        return job.decoded;
                    }
                    pictures.push_back(p->rgb.data());
                }
                stage.filter_window(made->rgb.data(), pictures.data(), pictures.size(),
                                    job.window.current, width, height, job.setting.levels,
                                    made->thresholds, job.setting.colour, job.setting.radius);
            }
        }
        made->seconds = source.seconds;
        made->device = stage.device();
        made->work_ms = milliseconds_since(start);
        return made;
    } catch (const std::bad_alloc&) {
        say_filter_failure(s, source, "not enough memory to filter");
        return job.decoded;
    } catch (const std::exception&) {
        // A fault of the library's, which its log has said.
        say_filter_failure(s, source, "the filter library could not filter");
        return job.decoded;
    }
}

void store_filtered(shared_state& s, const filter_job& job, picture_ptr made) {
    ++s.renderings;
    if (job.for_request) {
        if (s.request.decoded == job.decoded && s.request.setting == job.setting &&
            !s.request.result) {
            s.request.result = std::move(made);
            s.request.in_hand = false;
            s.changed();
        } else if (s.request.decoded == job.decoded) {
            // Replaced by a request for another setting of the same picture
            // while it was made: still worth showing until that one is done.
            s.superseded = {job.decoded, job.setting, std::move(made)};
            s.changed();
        }
        return;
    }
    if (!s.wanted || *s.wanted != job.setting) return;  // dropped: the setting moved on
    for (shared_state::slot& slot : s.queue) {
        if (slot.decoded == job.decoded && !slot.filtered) {
            slot.filtered = std::move(made);
            slot.in_hand = false;
            s.changed();
            return;
        }
    }
}

// The CPUs the filter's threads may use: TREL_THREADS when it holds a
// count the library takes, else those the process may run on.
unsigned filter_cpus() {
    if (const char* text = std::getenv("TREL_THREADS")) {
        char* end = nullptr;
        const long count = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && count >= 1 && count <= 1024)
            return static_cast<unsigned>(count);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

// BRISEL_FILTER_WORKERS, when it holds 1 to 16; else 0.
std::size_t workers_from_environment() {
    const char* text = std::getenv("BRISEL_FILTER_WORKERS");
    if (!text) return 0;
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && count >= 1 && count <= 16
               ? static_cast<std::size_t>(count)
               : 0;
}

// The filter workers' stages (see pipeline_limits::filter_workers). On the
// CPU path each takes an even share of the CPUs, the first ones the odd
// ones left over.
std::vector<rgb_frame_filter> filter_stages(filter_stage_options options, std::size_t wanted) {
    rgb_frame_filter first(options);
    const bool cpu_path = first.on_cpu_path();
    const unsigned cpus =
        options.threads > 0 ? static_cast<unsigned>(options.threads) : filter_cpus();
    if (wanted == 0) wanted = workers_from_environment();
    if (wanted == 0) wanted = default_filter_workers(cpu_path, cpus);
    std::vector<rgb_frame_filter> stages;
    if (wanted == 1 || !cpu_path) {
        stages.push_back(std::move(first));
        for (std::size_t i = 1; i < wanted; ++i) stages.emplace_back(options);
        return stages;
    }
    first.release();
    options.device = TREL_DEVICE_CPU;
    const std::size_t count = std::min<std::size_t>(wanted, cpus);
    for (std::size_t i = 0; i < count; ++i) {
        options.threads = static_cast<std::int32_t>(cpus / count + (i < cpus % count ? 1 : 0));
        stages.emplace_back(options);
    }
    return stages;
}

void run_filter(std::shared_ptr<shared_state> s, rgb_frame_filter stage) {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
        filter_job job;
        s->filter_wake.wait(held, [&] { return s->stopping || next_filter_job(*s, job); });
        if (s->stopping) return;
        ++s->renderings_started;
        held.unlock();
        picture_ptr made = filter_picture(*s, stage, job);
        held.lock();
        if (s->filter_delay.count() > 0) {
            s->filter_wake.wait_for(held, s->filter_delay, [&] { return s->stopping; });
            if (s->stopping) return;
        }
        store_filtered(*s, job, std::move(made));
    }
}

}  // namespace

std::size_t default_filter_workers(bool cpu_path, unsigned cpus) {
    if (!cpu_path) return 1;
    return std::clamp<std::size_t>(cpus, 1, 2);
}

picture_pipeline::picture_pipeline(notifier notify, limits bounds, filter_stage_options filter)
    : state_(std::make_shared<shared_state>()) {
    state_->notify = std::move(notify);
    state_->bounds = bounds;
    // The stages' contexts are made here, so that what the library says of
    // its device comes before anything of a file; each worker owns its
    // stage from then on, its buffers serving every picture of a size.
    for (rgb_frame_filter& stage : filter_stages(filter, bounds.filter_workers)) {
        try {
            filters_.push_back(start_worker([s = state_, stage = std::move(stage)]() mutable {
                run_filter(s, std::move(stage));
            }));
        } catch (const std::system_error&) {
            // No more threads to be had: the workers started do the work.
            if (filters_.empty()) throw;
            break;
        }
    }
}

picture_pipeline::~picture_pipeline() {
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->stopping = true;
        state_->notify = nullptr;
        state_->decoder_wake.notify_all();
        state_->filter_wake.notify_all();
        state_->owner_wake.notify_all();
    }
    // The filter workers wait on nothing but the lock: each ends as soon as
    // the picture in hand is done.
    for (std::thread& filter : filters_) filter.join();
    // Every decoder worker gets the same second to end, all waited for
    // together, so one stuck in the kernel costs the others nothing.
    const auto deadline = clock_type::now() + std::chrono::seconds(1);
    const auto all_finished = [&] {
        return std::all_of(decoders_.begin(), decoders_.end(),
                           [](const auto& decoder) { return decoder->done->finished; });
    };
    std::unique_lock<std::mutex> held(state_->lock);
    while (!all_finished() && clock_type::now() < deadline) {
        held.unlock();
        for (const auto& decoder : decoders_) unblock_fifo_reader(decoder->path);
        held.lock();
        state_->finished_wake.wait_for(held, std::chrono::milliseconds(20));
    }
    std::vector<bool> finished;
    for (const auto& decoder : decoders_) finished.push_back(decoder->done->finished);
    held.unlock();
    for (std::size_t i = 0; i < decoders_.size(); ++i) {
        if (finished[i]) {
            decoders_[i]->thread.join();
        } else {
            decoders_[i]->thread.detach();  // blocked in the kernel; it owns what it uses
        }
    }
}

void picture_pipeline::reap_decoders() {
    // Workers of earlier files that have ended are joined; those still
    // blocked opening a FIFO are woken, and joined on a later call.
    std::vector<std::unique_ptr<decoder_worker>> running;
    for (auto& decoder : decoders_) {
        bool finished = false;
        {
            const std::lock_guard<std::mutex> held(state_->lock);
            finished = decoder->done->finished;
        }
        if (finished) {
            decoder->thread.join();
        } else {
            unblock_fifo_reader(decoder->path);
            running.push_back(std::move(decoder));
        }
    }
    decoders_ = std::move(running);
}

void picture_pipeline::open(boost::filesystem::path path, std::int64_t first) {
    std::uint64_t file = 0;
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        file = ++state_->file;
        state_->state = file_state::opening;
        state_->open_error = 0;
        state_->width = state_->height = 0;
        state_->frame_rate = 0.0;
        state_->time_base = {};
        state_->picture_count = -1;
        state_->timestamps.clear();
        state_->decoder_ended = false;
        state_->decoder_short_of_memory = false;
        state_->seeks = 0;
        state_->seek_to.reset();
        state_->seeking = false;
        state_->queue.clear();
        state_->behind.clear();
        state_->request = {};
        state_->superseded = {};
        state_->decoder_wake.notify_all();  // the old file's worker stops
    }
    reap_decoders();
    auto worker = std::make_unique<decoder_worker>();
    worker->path = path;
    try {
        worker->thread =
            start_worker([s = state_, done = worker->done, file, path = std::move(path), first,
                          noise = noise_] { run_decoder(s, done, file, path, first, noise); });
    } catch (const std::system_error& refused) {
        // No thread to be had (memory or the process's limits): the file
        // cannot be opened, and the owner hears so as from a worker.
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->state = file_state::failed;
        state_->open_error = refused.code().value();
        state_->changed();
        return;
    }
    decoders_.push_back(std::move(worker));
}

bool picture_pipeline::set_noise(std::optional<gaussian_noise> noise) {
    if (noise && !(noise->sigma >= 0.0 && noise->sigma <= largest_noise_sigma)) return false;
    noise_ = noise;
    return true;
}

bool picture_pipeline::seek(std::int64_t index) {
    const std::lock_guard<std::mutex> held(state_->lock);
    if (state_->state != file_state::open || index < 0) return false;
    ++state_->seeks;
    state_->seek_to = index;
    state_->seeking = true;
    state_->decoder_ended = false;
    state_->decoder_short_of_memory = false;
    state_->queue.clear();
    state_->behind.clear();
    state_->decoder_wake.notify_all();
    return true;
}

bool picture_pipeline::seeking() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->seeking;
}

int picture_pipeline::running_workers() {
    return workers_running;
}

picture_pipeline::file_state picture_pipeline::state() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->state;
}

picture_pipeline::file_state picture_pipeline::wait_until_opened() const {
    std::unique_lock<std::mutex> held(state_->lock);
    state_->owner_wake.wait(held, [&] { return state_->state != file_state::opening; });
    return state_->state;
}

int picture_pipeline::open_error() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->open_error;
}

int picture_pipeline::width() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->width;
}

double picture_pipeline::frame_rate() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->frame_rate;
}

video_decoder::rational picture_pipeline::time_base() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->time_base;
}

std::int64_t picture_pipeline::picture_count() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->picture_count;
}

std::vector<std::int64_t> picture_pipeline::picture_timestamps() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->timestamps;
}

int picture_pipeline::height() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->height;
}

void picture_pipeline::set_filter(std::optional<filter_setting> filter) {
    const std::lock_guard<std::mutex> held(state_->lock);
    if (state_->wanted == filter) return;
    state_->wanted = filter;
    state_->drop_filtered();
    state_->filter_wake.notify_all();
    state_->decoder_wake.notify_one();  // the room ahead depends on it
}

std::optional<rendered_picture> picture_pipeline::take_next() {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->take_front();
}

picture_ptr picture_pipeline::peek_next() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->queue.empty() ? nullptr : state_->queue.front().decoded;
}

std::optional<rendered_picture> picture_pipeline::wait_next() {
    std::unique_lock<std::mutex> held(state_->lock);
    state_->owner_wake.wait(held,
                            [&] { return state_->front_ready() || state_->pictures_ended(); });
    return state_->take_front();
}

std::size_t picture_pipeline::waiting() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->queue.size();
}

bool picture_pipeline::short_of_memory() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->decoder_short_of_memory;
}

bool picture_pipeline::ended() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->pictures_ended();
}

picture_ptr picture_pipeline::filtered(const picture_ptr& decoded, filter_setting setting) {
    const std::lock_guard<std::mutex> held(state_->lock);
    shared_state::render_request& request = state_->request;
    if (request.decoded == decoded && request.setting == setting) {
        return request.result;  // made, or being made
    }
    request = {decoded, setting, nullptr, false};
    state_->filter_wake.notify_one();
    return nullptr;
}

std::optional<picture_pipeline::picture_window> picture_pipeline::window(
    const picture_ptr& decoded, std::int32_t radius) const {
    if (!decoded) return std::nullopt;
    const std::lock_guard<std::mutex> held(state_->lock);
    auto made = state_->window_of(decoded, radius);
    if (!made) return std::nullopt;
    return picture_window{std::move(made->pictures), made->current};
}

bool picture_pipeline::can_render(const picture_ptr& decoded, std::int32_t radius) const {
    if (radius <= 0) return true;
    if (!decoded) return false;
    const std::lock_guard<std::mutex> held(state_->lock);
    if (!state_->held(decoded->index)) return false;
    for (std::int64_t i = std::max<std::int64_t>(0, decoded->index - radius); i < decoded->index;
         ++i) {
        if (!state_->held(i)) return false;
    }
    return true;
}

std::optional<std::pair<filter_setting, picture_ptr>> picture_pipeline::latest_rendering(
    const picture_ptr& decoded) const {
    const std::lock_guard<std::mutex> held(state_->lock);
    const shared_state::render_request& request = state_->request;
    if (decoded && request.decoded == decoded && request.result)
        return std::pair{request.setting, request.result};
    const shared_state::render_request& before = state_->superseded;
    if (decoded && before.decoded == decoded && before.result)
        return std::pair{before.setting, before.result};
    return std::nullopt;
}

void picture_pipeline::slow_filter_for_tests(std::chrono::milliseconds extra) {
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->filter_delay = extra;
}

std::uint64_t picture_pipeline::renderings_made() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->renderings;
}

std::uint64_t picture_pipeline::renderings_started() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->renderings_started;
}
