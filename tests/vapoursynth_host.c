/* SPDX-License-Identifier: MIT */
/* vapoursynth_host: a small VapourSynth host for the tests of the trel
 * plug-in. It makes a core (without auto-loading, so that only the plug-in
 * under test is there), loads the plug-in from its path, makes a clip of
 * raw pictures from a file and sends it through trel.Denoise once for each
 * setting given, all in one graph, then asks for every frame of every
 * output at once and writes each output's frames to its own file.
 *
 *   vapoursynth_host PLUGIN THREADS FORMAT WIDTH HEIGHT FRAMES INPUT
 *                    OUTPUT SETTING [OUTPUT SETTING]...
 *
 * THREADS: the core's threads. FORMAT: RGB24 (INPUT holds FRAMES packed
 * RGB24 pictures, one byte a channel, as brisel-frames --raw writes them;
 * each OUTPUT gets the same layout), RGBS (the same INPUT, each byte b made
 * b / 255 in 32-bit floats; each OUTPUT gets packed floats, three a pixel),
 * or the name of another format of the core, a blank clip of which is
 * made and handed to the plug-in (INPUT is not read). SETTING: the
 * function's arguments, "name=value" separated by commas (levels and radius
 * as integers, threshold as a float, colour as text), or "-" for none.
 *
 * Exit status 0 when every frame was written; 1, with the core's or the
 * plug-in's message on standard error, otherwise. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <VapourSynth4.h>

static const VSAPI* vsapi;

/* The source: the pictures of INPUT, each a planar frame of the clip's
 * format. */
struct source {
    VSVideoInfo info;
    const uint8_t* pictures; /* packed RGB24 */
};

static const VSFrame* VS_CC source_frame(int n, int reason, void* data, void** frame_data,
                                         VSFrameContext* context, VSCore* core, const VSAPI* api) {
    (void)frame_data;
    (void)context;
    if (reason != arInitial) return NULL;
    const struct source* self = data;
    const int width = self->info.width, height = self->info.height;
    VSFrame* frame = api->newVideoFrame(&self->info.format, width, height, NULL, core);
    const uint8_t* picture = self->pictures + (size_t)n * width * height * 3;
    for (int plane = 0; plane < 3; ++plane) {
        uint8_t* row = api->getWritePtr(frame, plane);
        const ptrdiff_t stride = api->getStride(frame, plane);
        for (int y = 0; y < height; ++y, row += stride) {
            const uint8_t* in = picture + (size_t)y * width * 3 + plane;
            if (self->info.format.sampleType == stFloat) {
                float* out = (float*)row;
                for (int x = 0; x < width; ++x) out[x] = (float)in[3 * x] / 255.0f;
            } else {
                for (int x = 0; x < width; ++x) row[x] = in[3 * x];
            }
        }
    }
    return frame;
}

static void VS_CC source_free(void* data, VSCore* core, const VSAPI* api) {
    (void)core;
    (void)api;
    free(data);
}

/* One output: its node, where its frames go, and the frames as they come. */
struct output {
    VSNode* node;
    const char* path;
    const VSFrame** frames;
};

/* What the frame callbacks fill in, under `lock`. */
struct requests {
    pthread_mutex_t lock;
    pthread_cond_t done;
    int outstanding;
    char error[512];
};

struct request {
    struct requests* all;
    struct output* output;
};

static void VS_CC frame_done(void* data, const VSFrame* frame, int n, VSNode* node,
                             const char* error) {
    (void)node;
    struct request* request = data;
    struct requests* all = request->all;
    pthread_mutex_lock(&all->lock);
    if (frame) {
        request->output->frames[n] = frame;
    } else if (!all->error[0]) {
        snprintf(all->error, sizeof all->error, "frame %d: %s", n, error ? error : "failed");
    }
    if (--all->outstanding == 0) pthread_cond_signal(&all->done);
    pthread_mutex_unlock(&all->lock);
}

/* Sets the arguments of `setting` ("levels=3,threshold=10,colour=rgb") in
 * `args`; 0 when one of them is not name=value. */
static int set_arguments(VSMap* args, const char* setting) {
    if (strcmp(setting, "-") == 0) return 1;
    char* copy = strdup(setting);
    int ok = copy != NULL;
    char* rest = copy;
    for (char* item; ok && (item = strsep(&rest, ",")) != NULL;) {
        char* value = strchr(item, '=');
        if (!value) {
            ok = 0;
            break;
        }
        *value++ = '\0';
        if (strcmp(item, "levels") == 0 || strcmp(item, "radius") == 0) {
            vsapi->mapSetInt(args, item, strtoll(value, NULL, 10), maReplace);
        } else if (strcmp(item, "threshold") == 0) {
            vsapi->mapSetFloat(args, item, strtod(value, NULL), maReplace);
        } else {
            vsapi->mapSetData(args, item, value, -1, dtUtf8, maReplace);
        }
    }
    free(copy);
    return ok;
}

/* Calls namespace.function with `args`; the clip it returns (a new
 * reference), or null with the message said. */
static VSNode* invoke_clip(VSCore* core, const char* space, const char* function,
                           const VSMap* args) {
    VSPlugin* plugin = vsapi->getPluginByNamespace(space, core);
    if (!plugin) {
        fprintf(stderr, "vapoursynth_host: no plug-in of namespace %s\n", space);
        return NULL;
    }
    VSMap* result = vsapi->invoke(plugin, function, args);
    VSNode* clip = NULL;
    if (vsapi->mapGetError(result)) {
        fprintf(stderr, "vapoursynth_host: %s.%s: %s\n", space, function,
                vsapi->mapGetError(result));
    } else {
        clip = vsapi->mapGetNode(result, "clip", 0, NULL);
    }
    vsapi->freeMap(result);
    return clip;
}

/* The clip the plug-in is handed: the pictures of `input`, or a blank clip
 * of a format they cannot be given in. */
static VSNode* make_source(VSCore* core, const char* format, int width, int height, int frames,
                           const uint8_t* pictures) {
    uint32_t id = 0;
    if (strcmp(format, "RGB24") == 0) id = pfRGB24;
    if (strcmp(format, "RGBS") == 0) id = pfRGBS;
    if (id) {
        struct source* source = calloc(1, sizeof *source);
        if (!source) return NULL;
        vsapi->getVideoFormatByID(&source->info.format, id, core);
        source->info.fpsNum = 25;
        source->info.fpsDen = 1;
        source->info.width = width;
        source->info.height = height;
        source->info.numFrames = frames;
        source->pictures = pictures;
        /* Each frame is made from the pictures alone: any number at once. */
        return vsapi->createVideoFilter2("RawPictures", &source->info, source_frame, source_free,
                                         fmParallel, NULL, 0, source, core);
    }
    static const struct {
        const char* name;
        uint32_t id;
    } others[] = {
        {"GRAY8", pfGray8}, {"YUV420P8", pfYUV420P8}, {"YUV444P8", pfYUV444P8}, {"RGB48", pfRGB48},
        {"RGBH", pfRGBH},   {"RGB30", pfRGB30},       {"YUV444PS", pfYUV444PS},
    };
    for (size_t i = 0; i < sizeof others / sizeof others[0]; ++i) {
        if (strcmp(format, others[i].name) == 0) id = others[i].id;
    }
    if (!id) {
        fprintf(stderr, "vapoursynth_host: no format %s here\n", format);
        return NULL;
    }
    VSMap* args = vsapi->createMap();
    vsapi->mapSetInt(args, "format", id, maReplace);
    vsapi->mapSetInt(args, "width", width, maReplace);
    vsapi->mapSetInt(args, "height", height, maReplace);
    vsapi->mapSetInt(args, "length", frames, maReplace);
    VSNode* blank = invoke_clip(core, "std", "BlankClip", args);
    vsapi->freeMap(args);
    return blank;
}

static uint8_t* read_pictures(const char* path, size_t size) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return NULL;
    }
    uint8_t* pictures = malloc(size ? size : 1);
    const int whole = pictures && fread(pictures, 1, size, file) == size;
    fclose(file);
    if (!whole) {
        fprintf(stderr, "vapoursynth_host: %s does not hold %zu bytes\n", path, size);
        free(pictures);
        return NULL;
    }
    return pictures;
}

/* Writes the frames of `output` packed: each pixel's three channels side by
 * side, row by row. */
static int write_output(const struct output* output, int frames) {
    FILE* file = fopen(output->path, "wb");
    if (!file) {
        perror(output->path);
        return 0;
    }
    int ok = 1;
    for (int n = 0; ok && n < frames; ++n) {
        const VSFrame* frame = output->frames[n];
        const VSVideoFormat* format = vsapi->getVideoFrameFormat(frame);
        const int width = vsapi->getFrameWidth(frame, 0);
        const int height = vsapi->getFrameHeight(frame, 0);
        const int bytes = format->bytesPerSample;
        uint8_t* row = malloc((size_t)width * 3 * bytes);
        ok = row != NULL;
        for (int y = 0; ok && y < height; ++y) {
            for (int plane = 0; plane < 3; ++plane) {
                const uint8_t* in =
                    vsapi->getReadPtr(frame, plane) + y * vsapi->getStride(frame, plane);
                for (int x = 0; x < width; ++x) {
                    memcpy(row + ((size_t)x * 3 + plane) * bytes, in + (size_t)x * bytes, bytes);
                }
            }
            ok = fwrite(row, (size_t)width * 3 * bytes, 1, file) == 1;
        }
        free(row);
    }
    if (fclose(file) != 0) ok = 0;
    if (!ok) fprintf(stderr, "vapoursynth_host: cannot write %s\n", output->path);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 10 || (argc - 8) % 2 != 0) {
        fprintf(stderr,
                "usage: vapoursynth_host PLUGIN THREADS FORMAT WIDTH HEIGHT FRAMES INPUT "
                "OUTPUT SETTING [OUTPUT SETTING]...\n");
        return 2;
    }
    const char* plugin_path = argv[1];
    const int threads = atoi(argv[2]);
    const char* format = argv[3];
    const int width = atoi(argv[4]), height = atoi(argv[5]), frames = atoi(argv[6]);
    const int count = (argc - 8) / 2;
    if (width <= 0 || height <= 0 || frames <= 0) {
        fprintf(stderr, "vapoursynth_host: a size and a frame count above 0, please\n");
        return 2;
    }
    vsapi = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
    if (!vsapi) {
        fprintf(stderr, "vapoursynth_host: the core does not offer API %d.%d\n",
                VAPOURSYNTH_API_MAJOR, VAPOURSYNTH_API_MINOR);
        return 1;
    }
    uint8_t* pictures = NULL;
    if (strcmp(format, "RGB24") == 0 || strcmp(format, "RGBS") == 0) {
        pictures = read_pictures(argv[7], (size_t)frames * width * height * 3);
        if (!pictures) return 1;
    }

    /* The plug-in stays loaded after the core is freed, so that a leak
     * checker at exit can still name its functions. */
    VSCore* core = vsapi->createCore(ccfDisableAutoLoading | ccfDisableLibraryUnloading);
    vsapi->setThreadCount(threads, core);
    int status = 1;
    struct output* outputs = calloc(count, sizeof *outputs);
    struct request* requests = calloc(count, sizeof *requests);
    VSNode* source = NULL;
    VSMap* load = vsapi->createMap();
    vsapi->mapSetData(load, "path", plugin_path, -1, dtUtf8, maReplace);
    VSMap* loaded = vsapi->invoke(vsapi->getPluginByNamespace("std", core), "LoadPlugin", load);
    if (vsapi->mapGetError(loaded)) {
        fprintf(stderr, "vapoursynth_host: std.LoadPlugin: %s\n", vsapi->mapGetError(loaded));
    } else if (outputs && requests &&
               (source = make_source(core, format, width, height, frames, pictures))) {
        status = 0;
        for (int i = 0; status == 0 && i < count; ++i) {
            outputs[i].path = argv[8 + 2 * i];
            outputs[i].frames = calloc(frames, sizeof *outputs[i].frames);
            VSMap* args = vsapi->createMap();
            vsapi->mapSetNode(args, "clip", source, maReplace);
            if (!outputs[i].frames || !set_arguments(args, argv[9 + 2 * i])) {
                fprintf(stderr, "vapoursynth_host: cannot take the setting %s\n", argv[9 + 2 * i]);
                status = 1;
            } else if (!(outputs[i].node = invoke_clip(core, "trel", "Denoise", args))) {
                status = 1;
            }
            vsapi->freeMap(args);
        }
    }
    vsapi->freeMap(loaded);
    vsapi->freeMap(load);

    if (status == 0) {
        /* Every frame of every output asked for at once: the core's threads
         * run frames of one instance and of several instances side by
         * side. */
        struct requests all = {.outstanding = count * frames};
        pthread_mutex_init(&all.lock, NULL);
        pthread_cond_init(&all.done, NULL);
        for (int i = 0; i < count; ++i) {
            requests[i].all = &all;
            requests[i].output = &outputs[i];
        }
        for (int n = 0; n < frames; ++n) {
            for (int i = 0; i < count; ++i) {
                vsapi->getFrameAsync(n, outputs[i].node, frame_done, &requests[i]);
            }
        }
        pthread_mutex_lock(&all.lock);
        while (all.outstanding > 0) pthread_cond_wait(&all.done, &all.lock);
        pthread_mutex_unlock(&all.lock);
        if (all.error[0]) {
            fprintf(stderr, "vapoursynth_host: trel.Denoise: %s\n", all.error);
            status = 1;
        }
        for (int i = 0; status == 0 && i < count; ++i) {
            if (!write_output(&outputs[i], frames)) status = 1;
        }
        pthread_cond_destroy(&all.done);
        pthread_mutex_destroy(&all.lock);
    }

    for (int i = 0; outputs && i < count; ++i) {
        for (int n = 0; outputs[i].frames && n < frames; ++n) {
            vsapi->freeFrame(outputs[i].frames[n]);
        }
        free(outputs[i].frames);
        vsapi->freeNode(outputs[i].node);
    }
    vsapi->freeNode(source);
    free(requests);
    free(outputs);
    vsapi->freeCore(core);
    free(pictures);
    return status;
}
