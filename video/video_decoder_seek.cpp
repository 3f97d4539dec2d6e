// SPDX-License-Identifier: MIT
// video_decoder's exact seek: an index is a rank among the presentation
// timestamps of the video stream's packets, read once; a seek goes to a key
// picture before it and decodes forward, checking the timestamps on the way.
#include <algorithm>
#include <cstdint>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "video_decoder.h"

// The seek's steps, members so that they reach the record's state.
struct video_decoder::seek_steps {
    // How many key pictures further back a seek tries when the demuxer lands
    // after the one asked for, or the decoder delivers something else there.
    static constexpr int landing_attempts = 3;

    enum class outcome {
        found,      // the picture wanted is held
        ended,      // the pictures end before it, as they would for next_frame
        disagreed,  // the decoder delivered other pictures than the list has
        missed,     // no key picture tried led to the picture wanted
    };

    // A file that can be read a second time from its start: not a pipe or FIFO.
    static bool readable_again(const video_decoder& decoder) {
        const AVIOContext* io = decoder.format_context->pb;
        return !io || (io->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    }

    // The timestamps of the video stream's pictures and key pictures, read from
    // a second opening of the file, so that the record's own reading stays
    // where it is. `usable` only when the forward decode's pictures follow from
    // them: stamped by the file itself (a raw stream's are made up from its
    // frame rate), every picture stamped, no stamp twice, the first packet a
    // key picture with the earliest stamp (pictures before it, such as an open
    // GOP's leading ones at the start, a forward decode may or may not
    // deliver), key pictures in rising order.
    static picture_timing read_timing(const boost::filesystem::path& path) {
        picture_timing timing;
        timing.read = true;
        video_decoder reader;
        if (!reader.open(path)) {
            return timing;
        }
        AVFormatContext* file = reader.format_context.get();
        if ((file->iformat->flags & AVFMT_NOTIMESTAMPS) ||
            file->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
            return timing;
        }
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            if (static_cast<int>(i) != reader.video_stream)
                file->streams[i]->discard = AVDISCARD_ALL;
        }
        std::vector<std::pair<std::int64_t, std::int64_t>>
            shown;  // timestamp, place in decoding order
        bool stamped = true;
        bool keys_rising = true;
        std::int64_t place = 0;
        while (av_read_frame(file, reader.packet.get()) >= 0) {
            const AVPacket& packet = *reader.packet;
            if (packet.stream_index == reader.video_stream) {
                const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
                if (packet.pts == AV_NOPTS_VALUE || (place == 0 && !key)) {
                    stamped = false;
                } else {
                    // The decoder drops what the demuxer marks for discarding
                    // (the part an edit list cuts): decoded, never delivered.
                    if (!(packet.flags & AV_PKT_FLAG_DISCARD))
                        shown.emplace_back(packet.pts, place);
                    if (key) {
                        if (!timing.keys.empty() && packet.pts <= timing.keys.back()) {
                            keys_rising = false;
                        }
                        timing.keys.push_back(packet.pts);
                        timing.key_packets.push_back(place);
                        timing.key_leading.push_back(0);
                    } else if (!timing.keys.empty() && packet.pts < timing.keys.back()) {
                        ++timing.key_leading.back();
                    }
                }
                ++place;
            }
            av_packet_unref(reader.packet.get());
        }
        std::sort(shown.begin(), shown.end());
        timing.pictures.resize(shown.size());
        timing.first_decoded_from.resize(shown.size());
        std::int64_t earliest = place;
        for (std::size_t i = shown.size(); i-- > 0;) {
            timing.pictures[i] = shown[i].first;
            earliest = std::min(earliest, shown[i].second);
            timing.first_decoded_from[i] = earliest;
        }
        timing.usable = stamped && keys_rising && !timing.pictures.empty() &&
                        !timing.keys.empty() && timing.keys.front() <= timing.pictures.front() &&
                        std::adjacent_find(timing.pictures.begin(), timing.pictures.end()) ==
                            timing.pictures.end();
        return timing;
    }

    static void ensure_timing(video_decoder& decoder) {
        if (decoder.timing.read) return;
        if (!readable_again(decoder)) {
            decoder.timing.read = true;
            return;
        }
        decoder.timing = read_timing(decoder.file_path);
    }

    // Puts the record at its end: past the last picture, where the list says
    // where that is.
    static bool at_end(video_decoder& decoder) {
        av_frame_unref(decoder.decoded_picture.get());
        decoder.holding_picture = false;
        decoder.ended = true;
        if (decoder.timing.usable) {
            decoder.next_picture = static_cast<std::int64_t>(decoder.timing.pictures.size());
        }
        return false;
    }

    // After a seek to a key picture that is not an IDR picture (an open GOP's
    // I-picture), libavcodec's H.264 decoder counts the pictures it decodes
    // before that key picture comes out as not yet recovered, and drops those
    // that come out only when it is drained at the end of the file. The key
    // picture comes out once as many pictures as the decoder's reordering
    // delay have followed it, its leading pictures (which never come out after
    // a seek) not counted: the packets up to there are unsure.
    static std::int64_t unsure_packets_after_key(const video_decoder& decoder, std::int64_t key) {
        const AVCodecParameters* stream =
            decoder.format_context->streams[decoder.video_stream]->codecpar;
        const std::int64_t delay =
            std::max(decoder.codec_context->has_b_frames, stream->video_delay);
        return decoder.timing.key_leading[key] + delay + 1;
    }

    // The key picture (its rank among the keys) a seek to `index` starts from:
    // the latest one whose timestamp is not after the picture's and that has
    // the picture and all after it decoded beyond its unsure packets (the
    // first key picture is where the forward decode starts, so sure).
    static std::int64_t key_for(const video_decoder& decoder, std::int64_t index) {
        const picture_timing& timing = decoder.timing;
        const auto after =
            std::upper_bound(timing.keys.begin(), timing.keys.end(), timing.pictures[index]);
        std::int64_t key = (after - timing.keys.begin()) - 1;
        while (key > 0 && timing.first_decoded_from[index] <=
                              timing.key_packets[key] + unsure_packets_after_key(decoder, key)) {
            --key;
        }
        return key;
    }

    // The index of the first picture at or after timestamp `pts`.
    static std::int64_t first_picture_from(const picture_timing& timing, std::int64_t pts) {
        return std::lower_bound(timing.pictures.begin(), timing.pictures.end(), pts) -
               timing.pictures.begin();
    }

    // Takes the decoder's next picture as the one at next_picture, checks its
    // timestamp against the list (a picture not on it proves the list wrong:
    // seeks decode from the start from then on) and its conversion (a picture
    // that cannot be converted ends the pictures, as in next_frame).
    static outcome take_picture(video_decoder& decoder) {
        picture_timing& timing = decoder.timing;
        if (!decoder.receive_picture()) {
            if (!timing.usable) return outcome::ended;
            timing.usable = false;  // the list has pictures the decoder does not deliver
            return outcome::disagreed;
        }
        decoder.holding_picture = true;
        if (timing.usable && !timing.agrees(decoder.next_picture, decoder.decoded_picture->pts)) {
            timing.usable = false;
            return outcome::disagreed;
        }
        return decoder.prepare_conversion() ? outcome::found : outcome::ended;
    }

    // Decodes forward from where the record stands (the picture at
    // next_picture, held or still to come) to the picture `index`, and holds
    // it; the pictures before are decoded but not converted. With `strict` a
    // disagreement with the list stops it, since the place reached then cannot
    // be trusted either; otherwise (decoding from the start, which is right
    // whatever the list says) it only makes the list unusable.
    static outcome decode_forward_to(video_decoder& decoder, std::int64_t index, bool strict) {
        for (;;) {
            if (!decoder.holding_picture) {
                const outcome taken = take_picture(decoder);
                if (taken == outcome::ended || (taken == outcome::disagreed && strict))
                    return taken;
            }
            if (decoder.next_picture == index) return outcome::found;
            av_frame_unref(decoder.decoded_picture.get());
            decoder.holding_picture = false;
            ++decoder.next_picture;
        }
    }

    // Moves the demuxer to the key picture of rank `key` or one before it, with
    // the decoder emptied, and sends that key picture's packet. Returns the rank
    // of the key picture it landed on, or -1 when it landed after `key` or on
    // none.
    static std::int64_t land_on_key(video_decoder& decoder, std::int64_t key) {
        const picture_timing& timing = decoder.timing;
        AVFormatContext* file = decoder.format_context.get();
        if (av_seek_frame(file, decoder.video_stream, timing.keys[key], AVSEEK_FLAG_BACKWARD) < 0) {
            return -1;
        }
        avcodec_flush_buffers(decoder.codec_context.get());
        av_frame_unref(decoder.decoded_picture.get());
        decoder.holding_picture = false;
        decoder.draining = false;
        decoder.ended = false;
        // The demuxer may land before a key picture (a transport stream lands
        // on any packet): what comes before the first key picture is skipped.
        AVPacket* packet = decoder.packet.get();
        while (av_read_frame(file, packet) >= 0) {
            if (packet->stream_index == decoder.video_stream && (packet->flags & AV_PKT_FLAG_KEY) &&
                packet->pts != AV_NOPTS_VALUE) {
                const auto found =
                    std::lower_bound(timing.keys.begin(), timing.keys.end(), packet->pts);
                const std::int64_t rank = found - timing.keys.begin();
                if (found == timing.keys.end() || *found != packet->pts || rank > key) {
                    av_packet_unref(packet);
                    return -1;
                }
                avcodec_send_packet(decoder.codec_context.get(), packet);
                av_packet_unref(packet);
                return rank;
            }
            av_packet_unref(packet);
        }
        return -1;
    }

    // The seek by timestamp: to the key picture `first_key` (or, when the
    // demuxer lands too late or the picture does not come, one of the few
    // before it, short of the first, which decode_from_start serves), then
    // forward. What comes before the picture wanted is passed over unchecked:
    // after a seek an open GOP's leading B-frames come out broken or not at
    // all, and so may a few pictures after the key picture.
    static outcome seek_by_timestamp(video_decoder& decoder, std::int64_t index,
                                     std::int64_t first_key) {
        const std::int64_t wanted = decoder.timing.pictures[index];
        for (int attempt = 0; attempt < landing_attempts && first_key - attempt > 0; ++attempt) {
            if (land_on_key(decoder, first_key - attempt) < 0) continue;
            bool decoded = false;
            while (decoder.receive_picture()) {
                if (decoder.decoded_picture->pts != AV_NOPTS_VALUE &&
                    decoder.decoded_picture->pts >= wanted) {
                    decoded = decoder.decoded_picture->pts == wanted;
                    break;
                }
                av_frame_unref(decoder.decoded_picture.get());
                // Skipping only once a picture has come out: the pictures a
                // skipped one would have pushed out of the decoder's reordering
                // come out later, and before the key picture has come out that
                // would widen the unsure packets after it.
                decoder.skip_unreferenced_before = wanted;
            }
            decoder.skip_unreferenced_before = INT64_MIN;
            if (!decoded) continue;
            decoder.holding_picture = true;
            decoder.next_picture = index;
            return decoder.prepare_conversion() ? outcome::found : outcome::ended;
        }
        return outcome::missed;
    }

    // Opens the file anew and decodes forward from its start: the forward
    // decode itself, so right whatever the timestamps say. The record is left
    // at its end when the file cannot be opened again.
    static bool decode_from_start(video_decoder& decoder, std::int64_t index) {
        if (!readable_again(decoder)) return at_end(decoder);
        video_decoder fresh;
        if (!fresh.open(decoder.file_path)) return at_end(decoder);
        picture_timing timing = std::move(decoder.timing);
        decoder.close();
        decoder = std::move(fresh);
        decoder.timing = std::move(timing);
        return decode_forward_to(decoder, index, false) == outcome::found || at_end(decoder);
    }
};

bool video_decoder::seek(std::int64_t index) {
    if (!codec_context || index < 0) {
        return false;
    }
    seek_steps::ensure_timing(*this);
    if (timing.usable && index >= static_cast<std::int64_t>(timing.pictures.size())) {
        return seek_steps::at_end(*this);
    }
    // Ahead, and no further than the first picture of the key picture a seek
    // would start from: decoding on from here costs no more than the seek.
    // Without usable timestamps, a record at its end has passed every
    // picture there is. From the first key picture, where a forward decode
    // starts, the file is read from its start: a demuxer may land after the
    // first packet (a transport stream does), never before it.
    using outcome = seek_steps::outcome;
    outcome sought = outcome::missed;
    const bool can_go_on = !ended || holding_picture;
    const std::int64_t key = timing.usable ? seek_steps::key_for(*this, index) : 0;
    if (index >= next_picture &&
        (!timing.usable ||
         (can_go_on && seek_steps::first_picture_from(timing, timing.keys[key]) <= next_picture))) {
        sought = seek_steps::decode_forward_to(*this, index, timing.usable);
    } else if (timing.usable && key > 0) {
        sought = seek_steps::seek_by_timestamp(*this, index, key);
    }
    if (sought == outcome::found) return true;
    if (sought == outcome::ended) return seek_steps::at_end(*this);
    return seek_steps::decode_from_start(*this, index);
}

std::int64_t video_decoder::picture_count() {
    if (!codec_context) {
        return -1;
    }
    seek_steps::ensure_timing(*this);
    return timing.usable ? static_cast<std::int64_t>(timing.pictures.size()) : -1;
}
