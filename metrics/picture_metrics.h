// SPDX-License-Identifier: MIT
// PSNR and SSIM of an RGB24 picture against a reference RGB24 picture of the
// same size, over the R, G and B planes, with the figures FFmpeg's `psnr`
// and `ssim` filters give the same two pictures converted to `gbrp`:
//
// - PSNR is 10 log10(255^2 / MSE), MSE the mean of the three planes' mean
//   squared differences; identical pictures give +infinity (FFmpeg's "inf").
// - SSIM is the mean of the three planes' SSIM. A plane's SSIM is the mean,
//   over every 8x8 window whose corner lies on a 4-pixel grid (windows
//   overlapping by 4 pixels, so made of 2x2 sums of 4x4 pixels), of
//   (2 m_a m_b + C1)(2 cov + C2) / ((m_a^2 + m_b^2 + C1)(var_a + var_b + C2)),
//   the statistics taken over the window's 64 pixels with C1 = (0.01 x 255)^2
//   and C2 = (0.03 x 255)^2, the variances and covariance as sums divided by
//   63. Pixels right of the last whole 4-pixel column or below the last whole
//   row are not counted. A picture narrower or lower than 8 pixels has no
//   window: its SSIM is NaN. (FFmpeg 5.1 reports 1 for any picture 8 to 11
//   pixels wide, one window across; these functions give that window's
//   SSIM.)
//
// A clip's figures are FFmpeg's summary's: PSNR from the mean of the
// pictures' MSEs, SSIM the mean of the pictures' SSIMs.
//
// Pure functions and a plain value type: any thread, no shared state.
#pragma once

#include <cstdint>

// The figures of one picture.
struct picture_quality {
    double mse = 0.0;   // mean over the three planes of their mean squared differences
    double psnr = 0.0;  // in dB; +infinity when mse is 0
    double ssim = 0.0;  // 1 for identical pictures; NaN below 8x8 pixels
};

// 10 log10(255^2 / mse): +infinity for 0.
double psnr_of_mse(double mse);

// The MSE of `picture` against `reference`, both width x height RGB24 bytes,
// rows packed without padding. No failure: the sizes are the caller's to
// match, and width or height 0 gives 0.
double rgb_mse(const std::uint8_t* picture, const std::uint8_t* reference, int width, int height);

// The SSIM of `picture` against `reference`, as above. Allocates a few rows
// of sums (throws std::bad_alloc if that fails).
double rgb_ssim(const std::uint8_t* picture, const std::uint8_t* reference, int width, int height);

// How steady a clip is against its clean original, for two consecutive
// pictures: the MSE of the change from `previous` to `picture` against the
// change from `previous_reference` to `reference`, that is the mean over every
// byte of ((picture - previous) - (reference - previous_reference))^2. Its
// PSNR (psnr_of_mse, of the mean over a clip's pairs) is higher the less the
// filtered clip flickers where the clean one does not: noise left the same
// from one picture to the next counts nothing, noise that changes counts
// twice its power. All four are width x height RGB24 bytes, rows packed; width
// or height 0 gives 0. No failure.
double rgb_change_mse(const std::uint8_t* previous, const std::uint8_t* picture,
                      const std::uint8_t* previous_reference, const std::uint8_t* reference,
                      int width, int height);

// Both, and the PSNR.
picture_quality measure_picture(const std::uint8_t* picture, const std::uint8_t* reference,
                                int width, int height);

// The running summary of a clip's pictures, as FFmpeg's filters print it at
// the end. Not thread-safe: one owner adds to it.
class clip_quality {
public:
    void add(const picture_quality& picture);
    long long pictures() const { return pictures_; }
    // PSNR of the mean MSE; SSIM's mean. Both NaN before any picture.
    double mean_psnr() const;
    double mean_ssim() const;

private:
    long long pictures_ = 0;
    double mse_sum_ = 0.0;
    double ssim_sum_ = 0.0;
};
