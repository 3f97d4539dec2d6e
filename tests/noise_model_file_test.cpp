// SPDX-License-Identifier: MIT
// The noise model's text file: what it reads, what it refuses (naming the
// line), and that what it writes reads back the same.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "noise_model_file.h"
#include "trel.h"

namespace {

// A file with every keyword, `extra` lines put in after the header.
std::string model_file(const std::string& extra = "") {
    // 32 powers of 1.5 and 32 of 0.5 average (48 + 16) / 64 = 1, the value a white spectrum has
    // throughout, so channel 1 differs from white in shape and not in mean.
    std::string spectrum;
    for (int k = 0; k < 64; ++k) spectrum += k < 32 ? " 1.5" : " 0.5";
    return "# a camera's noise\n"
           "brisel-noise-model 1\n" +
           extra +
           "colour opponent\n"
           "sigma 0 2 3 4   # luminance\n"
           "sigma 1 1 1.5 2\n"
           "\n"
           "sigma 2 0.5 0.5 0.5\n"
           "spectrum 1" +
           spectrum +
           "\n"
           "confidence 0.75\n"
           "blocks 900\n";
}

TEST(NoiseModelFile, ReadsEveryKeyword) {
    trel_noise_model model;
    std::string error;
    ASSERT_TRUE(parse_noise_model(model_file(), model, error)) << error;
    EXPECT_EQ(model.colour, TREL_COLOUR_OPPONENT);
    // The first index is the channel, the second the level from dark to bright, in the order the
    // sigma line gives them.
    EXPECT_FLOAT_EQ(model.sigma[0][0], 2.0f);
    EXPECT_FLOAT_EQ(model.sigma[0][2], 4.0f);
    EXPECT_FLOAT_EQ(model.sigma[1][1], 1.5f);
    EXPECT_FLOAT_EQ(model.sigma[2][2], 0.5f);
    EXPECT_FLOAT_EQ(model.spectrum[1][0], 1.5f);
    EXPECT_FLOAT_EQ(model.spectrum[1][63], 0.5f);
    EXPECT_FLOAT_EQ(model.spectrum[0][10], 1.0f) << "no spectrum line: white";
    EXPECT_FLOAT_EQ(model.confidence, 0.75f);
    EXPECT_EQ(model.blocks, 900);
}

TEST(NoiseModelFile, WhatItWritesReadsBackTheSame) {
    trel_noise_model model;
    trel_noise_model_default(&model, TREL_COLOUR_RGB, 0.0f);
    for (int c = 0; c < 3; ++c) {
        // Thirds and tenths have no exact binary form, so a writer that rounds to a few decimals
        // fails here. The largest deviation, about 3.73, stays within the 0 to 255 the reader
        // accepts.
        for (int l = 0; l < TREL_NOISE_LEVELS; ++l) model.sigma[c][l] = 1.0f / 3.0f + c + 0.7f * l;
        // The 0.1 keeps the first power of channel 0 above zero, since the reader refuses a power
        // of 0.
        for (int k = 0; k < 64; ++k) model.spectrum[c][k] = 0.1f + k / 7.0f + c;
    }
    // A float can need nine significant digits to read back to the same bits.
    model.confidence = 0.123456789f;
    model.blocks = 4321;
    trel_noise_model read;
    std::string error;
    ASSERT_TRUE(parse_noise_model(format_noise_model(model), read, error)) << error;
    // Compares bits, not nearly equal values, so a change in the last place of one number is
    // enough to fail.
    EXPECT_EQ(std::memcmp(&read, &model, sizeof model), 0);
}

TEST(NoiseModelFile, NamesTheLineItCannotRead) {
    struct bad_case {
        std::string text;
        std::string error;
    };
    const std::string good = model_file();
    const std::vector<bad_case> cases = {
        {"", "line 1: the file ends before \"brisel-noise-model 1\""},
        {"colour rgb\n", "line 1: expected \"brisel-noise-model 1\", not 'colour'"},
        {"# comment\nbrisel-noise-model 2\n",
         "line 2: this program reads brisel-noise-model 1 only"},
        {model_file("colour rgb\n"), "line 4: colour given twice"},
        {model_file("sigma 0 1 2\n"),
         "line 3: sigma takes a channel and 3 deviations, dark, "
         "mid and bright"},
        {model_file("sigma 3 1 2 3\n"), "line 3: sigma's channel '3' is not 0, 1 or 2"},
        {model_file("sigma 1 1 x 3\n"), "line 3: 'x' is not a number"},
        {model_file("sigma 1 1 -2 3\n"), "line 3: deviation '-2' is not from 0 to 255"},
        {model_file("sigma 1 1 nan 3\n"), "line 3: deviation 'nan' is not from 0 to 255"},
        {model_file("sigma 2 1 1 1\n"), "line 8: sigma 2 given twice"},
        {model_file("spectrum 0 1 2\n"), "line 3: spectrum takes a channel and 64 powers, not 2"},
        {model_file("confidence 2\n"), "line 3: confidence takes one number from 0 to 1"},
        {model_file("blocks 1.5\n"), "line 3: blocks takes one whole number of 0 or more"},
        {model_file("noise 4\n"), "line 3: unknown keyword 'noise'"},
        {model_file("colour yuv\n"), "line 3: colour takes rgb or opponent"},
        {"brisel-noise-model 1\ncolour rgb\nsigma 0 1 1 1\nsigma 1 1 1 1\n",
         "line 5: the file ends without a sigma line for channel 2"},
        {"brisel-noise-model 1\nsigma 0 1 1 1\n", "line 3: the file ends without a colour line"},
    };
    for (const bad_case& row : cases) {
        SCOPED_TRACE(row.text);
        trel_noise_model model;
        std::memset(&model, 0x33, sizeof model);
        const trel_noise_model before = model;
        std::string error;
        EXPECT_FALSE(parse_noise_model(row.text, model, error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(std::memcmp(&model, &before, sizeof model), 0) << "the model is untouched";
    }
    // A zero power in a spectrum is refused where it stands.
    std::string zero = good;
    // The 14 characters replaced are the keyword, the channel and the first power, so 64 powers
    // remain and the value is refused, not the count.
    zero.replace(zero.find("spectrum 1 1.5"), 14, "spectrum 1 0");
    trel_noise_model model;
    std::string error;
    EXPECT_FALSE(parse_noise_model(zero, model, error));
    EXPECT_EQ(error, "line 8: power '0' is not a finite number above 0");
}

TEST(NoiseModelFile, DescribesEachChannelAndWhetherItIsWhite) {
    trel_noise_model model;
    std::string error;
    ASSERT_TRUE(parse_noise_model(model_file(), model, error)) << error;
    const std::string said = describe_noise_model(model);
    EXPECT_NE(said.find("opponent colours, 900 flat blocks, confidence 0.75"), std::string::npos)
        << said;
    EXPECT_NE(said.find("luminance        2.00   3.00   4.00  white"), std::string::npos) << said;
    // Channel 1 is the one with a spectrum line of unequal powers; the other two have none and are
    // described as white.
    EXPECT_NE(said.find("red-blue         1.00   1.50   2.00  correlated"), std::string::npos)
        << said;
    EXPECT_NE(said.find("green-magenta    0.50   0.50   0.50  white"), std::string::npos) << said;
}

}  // namespace
