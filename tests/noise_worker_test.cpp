// SPDX-License-Identifier: MIT
// The noise worker: the model it estimates off its owner's thread is the
// filter stage's own estimate of the picture, none for a picture that shows
// no noise, and while requests come faster than it works the last one wins.
#include "noise_worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A picture of `width` x `height`: a soft diagonal ramp of mid greys with
// seeded Gaussian noise of `sigma` on it; one grey all over for 0.
picture_ptr noisy_picture(int width, int height, float sigma, std::uint32_t seed,
                          std::int64_t index = 0) {
    auto made = std::make_shared<picture>();
    made->index = index;
    made->width = width;
    made->height = height;
    made->rgb.resize(static_cast<std::size_t>(width) * height * 3);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, sigma > 0.0f ? sigma : 1.0f);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const float base =
                    sigma > 0.0f ? 90.0f + 40.0f * static_cast<float>(x + y) / (width + height)
                                 : 128.0f;
                const float v = base + (sigma > 0.0f ? noise(random) : 0.0f);
                made->rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
            }
        }
    }
    return made;
}

// Waits, up to 30 s, for `count` notifications in all.
class notifications {
public:
    noise_worker::notifier notifier() {
        return [this] {
            const std::lock_guard<std::mutex> held(lock_);
            ++count_;
            changed_.notify_all();
        };
    }
    bool wait_for(int count) {
        std::unique_lock<std::mutex> held(lock_);
        return changed_.wait_for(held, std::chrono::seconds(30), [&] { return count_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace

TEST(NoiseWorker, EstimatesAsTheFilterStageDoes) {
    struct estimate_case {
        const char* name;
        int width, height;
        float sigma;
        filter_colour colour;
        bool estimable;
    };
    const std::vector<estimate_case> cases = {
        {"white noise 6, rgb", 128, 96, 6.0f, filter_colour::rgb, true},
        {"white noise 12, opponent", 160, 120, 12.0f, filter_colour::opponent, true},
        {"white noise 3, odd size", 131, 77, 3.0f, filter_colour::rgb, true},
        {"no noise: too flat to tell", 128, 96, 0.0f, filter_colour::rgb, false},
        {"too small to tell", 24, 24, 8.0f, filter_colour::rgb, false},
    };
    notifications told;
    noise_worker worker(told.notifier());
    int asked = 0;
    for (const estimate_case& row : cases) {
        SCOPED_TRACE(row.name);
        const picture_ptr p = noisy_picture(row.width, row.height, row.sigma, 7);
        worker.estimate(p, row.colour);
        ASSERT_TRUE(told.wait_for(++asked));
        const std::optional<noise_worker::result> made = worker.take_result();
        ASSERT_TRUE(made);
        EXPECT_EQ(made->estimated, p);
        EXPECT_EQ(made->colour, row.colour);
        EXPECT_FALSE(worker.take_result()) << "taken once";
        rgb_frame_filter stage({TREL_DEVICE_CPU, TREL_LOG_NONE, 2});
        const std::uint8_t* const pictures[1] = {p->rgb.data()};
        trel_noise_model expected;
        const int code =
            stage.estimate_model(pictures, 1, static_cast<std::uint64_t>(p->width),
                                 static_cast<std::uint64_t>(p->height), row.colour, expected);
        ASSERT_EQ(code == TREL_OK, row.estimable);
        ASSERT_EQ(made->model.has_value(), row.estimable);
        if (!row.estimable) continue;
        EXPECT_EQ(std::memcmp(&*made->model, &expected, sizeof expected), 0) << "the same model";
        const float mid = made->model->sigma[0][TREL_NOISE_LEVELS / 2];
        if (row.colour == filter_colour::rgb) {
            EXPECT_NEAR(mid, row.sigma, 0.2f * row.sigma);
        }
    }
    EXPECT_TRUE(worker.idle());
}

// Requests made while one is in hand replace each other: the last is made,
// those between it and the one in hand are not.
TEST(NoiseWorker, TheLastRequestWins) {
    notifications told;
    noise_worker worker(told.notifier());
    std::vector<picture_ptr> asked;
    for (std::int64_t i = 0; i < 6; ++i) {
        asked.push_back(noisy_picture(320, 240, 5.0f, static_cast<std::uint32_t>(i), i));
        worker.estimate(asked.back(), filter_colour::rgb);
    }
    ASSERT_TRUE(told.wait_for(1));
    std::vector<std::int64_t> made;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (made.empty() || made.back() != 5) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last never came";
        told.wait_for(static_cast<int>(made.size()) + 1);
        if (std::optional<noise_worker::result> r = worker.take_result())
            made.push_back(r->estimated->index);
    }
    // At most the one in hand when the others came, then the last.
    EXPECT_LE(made.size(), 2u);
    EXPECT_TRUE(worker.idle());
}
