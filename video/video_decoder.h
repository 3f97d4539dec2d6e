// video_decoder: one video file turned into packed RGB24 pictures, one per call.
//
// The record opens a file with libavformat, picks its first video stream,
// decodes it with libavcodec and converts each picture with libswscale
// straight into a buffer the caller owns. Other streams are read and
// discarded. There is no seeking and no timing: a picture is decoded when the
// caller asks for one, in the order the decoder delivers them.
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
// memory of the decoder's own.
#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "ffmpeg_handles.h"

struct AVCodec;

struct video_decoder {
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
    // holds nothing.
    bool open(boost::filesystem::path path);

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

    // Releases everything the record holds; afterwards it is closed. Does
    // nothing on a closed record.
    void close();

    // Size of the pictures next_frame delivers: the video's size at open.
    // Only meaningful while open.
    int width() const;
    int height() const;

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

    ffmpeg::format_context_ptr format_context;  // the open file
    std::int32_t video_stream = -1;             // index of the chosen stream
    ffmpeg::codec_context_ptr codec_context;    // the stream's decoder; null when closed
    const AVCodec* codec = nullptr;             // not owned: FFmpeg's registry
    ffmpeg::frame_ptr decoded_picture;          // each picture in the stream's format
    ffmpeg::frame_ptr rgb_picture;              // describes the RGB24 target
    std::int32_t rgb_buffer_size = 0;           // width x height x 3
    ffmpeg::byte_buffer_ptr rgb_buffer;         // what rgb_picture is laid over at open

    ffmpeg::packet_ptr packet;                   // reused for every packet read
    ffmpeg::sws_context_ptr conversion_context;  // kept while the source stays the same
    conversion_source conversion_key;
    int conversion_threads = 1;  // swscale's slice threads, counted at open
    bool draining = false;       // all packets read; the decoder is being flushed
    bool ended = false;          // next_frame has said false; it says so from now on
};
