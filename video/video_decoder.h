// SPDX-License-Identifier: MIT
// video_decoder: one video file turned into packed RGB24 pictures, one per call.
//
// The record opens a file with libavformat, picks its first video stream,
// decodes it with libavcodec and converts each picture with libswscale
// straight into a buffer the caller owns. Other streams are read and
// discarded. There is no timing: a picture is decoded when the caller asks
// for one, in the order the decoder delivers them.
//
// A picture's index is its place in that order from open, counted from 0.
// seek() goes to any index exactly: the picture that follows is the same
// bytes as the picture of that index in a plain forward decode from open.
//
// An RGB24 picture is width() x height() pixels, 3 bytes each (red, green,
// blue), rows top to bottom with a stride of exactly 3 x width() bytes.
//
// The record is open exactly when codec_context is not null. It shows no
// message and throws nothing; every operation reports through its result.
//
// Decoding and the conversion each run on decoding_threads() threads of
// FFmpeg's own (BRISEL_THREADS, or the CPUs the process may use), counted at
// open: libavcodec's frame or slice threads, started by open and joined by
// close, and libswscale's slice threads, which belong to the conversion
// context and work only within next_frame. The pictures are the same bits
// at any count.
//
// Thread-safety: none. One thread uses a record at a time (Brisel's GUI
// thread); distinct records are independent. The workers inside touch only
// the record's FFmpeg objects and, during next_frame, its `dst`; between
// calls libavcodec's may still be decoding packets already sent, into
// memory of the decoder's own. seek and picture_count are such calls too:
// whatever they open to read the file again, they open and release on the
// calling thread, within the call.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ffmpeg_handles.h"

class video_decoder {
public:
    // Opens `path` for decoding its first video stream. Only call on a closed
    // record. `path` is always a local file name taken literally, as the bytes
    // of its native form: never a protocol, URL or image-sequence pattern.
    // Returns true when the record is open and the first picture can be
    // requested; false when the file cannot be opened, has no video stream,
    // no decoder for it, or a width or height of 0. Probing the streams
    // may fail (no picture decoded within the probe, so the pixel format
    // is unknown) and the file still open, as the ffmpeg command plays it,
    // when the stream's header names a codec and a size. Open says nothing
    // of whether any picture will come. On false the record is closed and
    // holds nothing but open_error.
    bool open(boost::filesystem::path path);
    // Why the last open failed, when the system said why: the errno value
    // that opening or reading the file met (EACCES, EISDIR, EIO...). 0 after
    // an open that succeeded, or that failed for another reason (data that
    // is no video, no video stream, no decoder).
    int open_error() const { return open_errno; }

    // Writes the next picture into `dst`, which must hold width() x height()
    // x 3 bytes, and returns true. A picture whose size or pixel format
    // differs from the one at open is scaled into width() x height(); nothing
    // is ever written outside those bytes. Once the file's packets are
    // exhausted the decoder is drained, one held picture per call. Returns
    // false, with `dst` untouched and the record still open, when no further
    // picture can be had (end of file, read error, or a picture whose format
    // or size cannot be converted, which ends the pictures as the end of the
    // file does), and again on every later call. On a closed record does
    // nothing and returns true.
    bool next_frame(std::uint8_t* dst);

    // Makes the picture of index `index` the one the next next_frame
    // delivers, and returns true. The first seek of an open file reads all of
    // its packets once (as picture_count does; some 0.1 s for two minutes of
    // 1080p H.264) for their presentation timestamps: the index names the
    // timestamp of that rank. A seek then
    // goes to the latest key picture that leads to the picture (its
    // timestamp not after the picture's, and far enough before it that the
    // decoder drops none of the pictures from there on, as libavcodec's
    // H.264 decoder may just after an open GOP's I-picture), decodes
    // forward to the timestamp without converting what it passes, and
    // checks that the picture comes. A picture further on within reach of
    // decoding forward from where the record stands is reached that way
    // instead, each picture checked against the list; next_frame checks
    // each picture it delivers too.
    // Where the timestamps cannot be trusted (a raw stream's, none, some
    // missing or repeated, pictures before the first key picture, or a
    // decoder that delivers other pictures than the list has) the file is
    // opened anew and decoded from its start, which always holds: that is
    // the forward decode itself.
    // Returns false, with the record open and at its end (next_frame says
    // false until a seek succeeds), when `index` is at or past the number of
    // pictures, when the file cannot be opened again to decode from its
    // start, and when it cannot be read again at all (a pipe: only pictures
    // still ahead can be reached); on a closed record and for an index below
    // 0 it does nothing and returns false.
    bool seek(std::int64_t index);

    // The number of pictures next_frame delivers from open, from the
    // one-time read of the packets that the first seek makes (made here if
    // no seek has made it; what the record delivers next is unchanged). -1
    // when that read cannot tell: the timestamps cannot be trusted (see
    // seek), the file cannot be read again, or the record is closed.
    std::int64_t picture_count();

    // The index of the picture next_frame delivers next.
    std::int64_t next_index() const { return next_picture; }

    // Releases everything the record holds; afterwards it is closed. Does
    // nothing on a closed record.
    void close();

    // Size of the pictures next_frame delivers: the video's size at open.
    // Only meaningful while open.
    int width() const;
    int height() const;
    // Pictures a second as the stream declares it (its average rate, else
    // its base rate); 0 when it declares none or the record is closed.
    double frame_rate() const;
    // When the picture next_frame delivered last is to be shown: its
    // presentation timestamp (the decoder's best guess where the stream has
    // none) in seconds from the stream's start. Not a number when it has no
    // timestamp at all, and before the first picture.
    double picture_time() const { return delivered_time; }

    // The unit of the stream's timestamps, num / den seconds; 0/1 when the
    // record is closed.
    struct rational {
        int num = 0;
        int den = 1;
    };
    rational time_base() const;
    // The presentation timestamp of the picture next_frame delivered last,
    // in time_base() units, as libavcodec estimates it from the packets
    // (best effort); no_timestamp before the first and when the stream has
    // none.
    static constexpr std::int64_t no_timestamp = INT64_MIN;
    std::int64_t delivered_timestamp = no_timestamp;

    // What the one-time read of the video stream's packets says.
    struct picture_timing {
        bool read = false;    // the packets have been read
        bool usable = false;  // seeks may go by the timestamps below
        // Every picture's presentation timestamp, in the order next_frame
        // delivers them (ascending), in the stream's time base.
        std::vector<std::int64_t> pictures;
        // For each picture of that list, the earliest place in decoding
        // order (the packets' order, from 0) of it or any picture after it.
        std::vector<std::int64_t> first_decoded_from;
        // The key pictures' timestamps, ascending, their places in decoding
        // order, and how many packets after each before the next key
        // picture are of pictures shown before it (an open GOP's leading
        // B-frames).
        std::vector<std::int64_t> keys;
        std::vector<std::int64_t> key_packets;
        std::vector<std::int64_t> key_leading;

        // Whether a picture delivered as index `index` with timestamp `pts`
        // is the one the list has there.
        bool agrees(std::int64_t index, std::int64_t pts) const {
            return index < static_cast<std::int64_t>(pictures.size()) && pictures[index] == pts;
        }
    };

    // What the record holds that its tests look at (whether it is open, its
    // threads, whether its seeks go by the timestamps); nothing but the
    // record changes them. The decoder is declared after the file, so that
    // it goes first when the record does: it was made from the file's stream.
    ffmpeg::format_context_ptr format_context;   // the open file
    std::int32_t video_stream = -1;              // index of the chosen stream
    ffmpeg::codec_context_ptr codec_context;     // the stream's decoder; null when closed
    ffmpeg::sws_context_ptr conversion_context;  // kept while the source stays the same
    picture_timing timing;                       // read by the first seek or picture_count

private:
    // The helpers of video_decoder.cpp and of video_decoder_seek.cpp, which
    // work on the state below.
    struct conversion_steps;
    struct seek_steps;

    // The two steps of next_frame, which a seek also takes for the pictures
    // it passes over. receive_picture makes decoded_picture the decoder's
    // next picture, reading and sending packets as it needs; false at the
    // end of the pictures, from then on. prepare_conversion makes
    // conversion_context fit decoded_picture; false when no conversion can
    // be made, which ends the pictures.
    bool receive_picture();
    bool prepare_conversion();

    // The source side of the cached conversion context: it is rebuilt when
    // any of these differ from the picture at hand.
    struct conversion_source {
        int width = 0;
        int height = 0;
        int pixel_format = -1;
        int colorspace = -1;
        bool full_range = false;
        bool operator==(const conversion_source& other) const;
    };

    ffmpeg::frame_ptr decoded_picture;  // each picture in the stream's format
    // Describes the RGB24 target: its size and rows; next_frame lays it over
    // the caller's buffer for each picture.
    ffmpeg::frame_ptr rgb_picture;
    std::int32_t rgb_buffer_size = 0;  // width x height x 3

    ffmpeg::packet_ptr packet;  // reused for every packet read
    conversion_source conversion_key;
    int conversion_threads = 1;  // swscale's slice threads, counted at open
    bool draining = false;       // all packets read; the decoder is being flushed
    bool ended = false;          // next_frame has said false; it says so until a seek succeeds

    boost::filesystem::path file_path;  // as open was given it, to read the file again
    int open_errno = 0;                 // see open_error
    std::int64_t next_picture = 0;      // index of the picture next_frame delivers next
    bool holding_picture = false;       // decoded_picture is that picture, not yet converted
    double delivered_time = std::numeric_limits<double>::quiet_NaN();  // see picture_time
    // While a seek passes over the pictures before the one it wants: those
    // shown before this timestamp that no other picture refers to are not
    // decoded at all (libavcodec's AVDISCARD_NONREF).
    std::int64_t skip_unreferenced_before = INT64_MIN;
};
