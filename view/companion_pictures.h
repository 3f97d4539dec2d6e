// SPDX-License-Identifier: MIT
// companion_pictures: the pictures of a second file (the clean reference, or
// another rendering of the clip to compare with), kept in step with the
// pictures a view shows of its own file by their timestamps.
//
// The second file is played by a picture_pipeline of its own, which never
// filters. The view asks for the picture at the time of each picture it
// shows (picture_for); the companion takes the second file's pictures in
// order up to it, or seeks there when it lies behind or far ahead, and
// keeps the last few for steps back.
//
// One thread, the view's; the notifier is its pipeline's (called on its
// workers, it must post to that thread).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "picture_pipeline.h"

// Which picture of a second file goes with picture `index` of the first:
// the one whose time from its file's first picture is nearest the first's,
// by the two files' timestamps (`*_stamps`, in their `*_base` units) where
// both are known, else the one of the same index. -1 when the second file
// has ended before that time (past its last picture by more than half its
// last picture's duration, or past its `other_count` pictures when that is
// known, 0 or more). Pure.
std::int64_t companion_index(std::int64_t index, const std::vector<std::int64_t>& own_stamps,
                             video_decoder::rational own_base,
                             const std::vector<std::int64_t>& other_stamps,
                             video_decoder::rational other_base, std::int64_t other_count);

class companion_pictures {
public:
    explicit companion_pictures(picture_pipeline::notifier notify);

    // Starts opening `path`; the pictures kept go.
    void open(const boost::filesystem::path& path);
    const boost::filesystem::path& path() const { return path_; }
    picture_pipeline::file_state state() const { return pipeline_.state(); }
    // The second file's size, count and timestamps, as its pipeline's.
    int width() const { return pipeline_.width(); }
    int height() const { return pipeline_.height(); }
    std::int64_t picture_count() const { return pipeline_.picture_count(); }
    std::vector<std::int64_t> timestamps() const { return pipeline_.picture_timestamps(); }
    video_decoder::rational time_base() const { return pipeline_.time_base(); }

    // The second file's picture of `index` if it has come; otherwise it is
    // asked for (taken in order, or sought) and null is returned: ask again
    // on the pipeline's news. Null for good once the file has ended before
    // it (ended_before).
    picture_ptr picture_at(std::int64_t index);
    // The file has no picture of `index`: it failed, or it ended sooner.
    bool ended_before(std::int64_t index) const;

private:
    picture_pipeline pipeline_;
    boost::filesystem::path path_;
    std::int64_t next_ = 0;            // the index the pipeline hands out next
    std::optional<std::int64_t> end_;  // the index its pictures ended at
    std::deque<picture_ptr> kept_;     // the last taken, oldest first
};
