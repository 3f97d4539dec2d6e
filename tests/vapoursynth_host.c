/* SPDX-License-Identifier: MIT */
/* vapoursynth_host: a small VapourSynth host, for the tests of the trel
 * plug-in and for the benchmarks that run VapourSynth's filters beside it.
 * It makes a core (without auto-loading, so that only the plug-ins named
 * are there), loads the plug-ins from their paths, makes a clip of raw
 * pictures from a file and sends it through a chain of the plug-ins'
 * functions once for each setting given, all in one graph, then asks for
 * every frame of every output at once and writes each output's frames to
 * its own file.
 *
 *   vapoursynth_host [--time] PLUGINS THREADS FORMAT WIDTH HEIGHT FRAMES INPUT
 *                    OUTPUT SETTING [OUTPUT SETTING]...
 *
 * PLUGINS: a plug-in's path, or several separated by ':'. THREADS: the
 * core's threads. FORMAT: RGB24 (INPUT holds FRAMES packed RGB24 pictures,
 * one byte a channel, as brisel-frames --raw writes them; each OUTPUT gets
 * its frames packed the same way, all planes' samples of a pixel side by
 * side), RGBS (the same INPUT, each byte b made b / 255 in 32-bit floats),
 * or the name of another format of the core, a blank clip of which is made
 * (INPUT is not read). OUTPUT: a file, or "-" for frames made and dropped.
 *
 * SETTING: one call, or several separated by '|', each
 * "NAMESPACE.FUNCTION:ARGUMENTS" or ARGUMENTS alone for trel.Denoise.
 * ARGUMENTS: "-" for none, or "name=value" separated by commas, each value
 * taken as the function declares the argument: a whole number (or, for an
 * int, the name of a format such as YUV444PS), a float, text, or "@K" for
 * a clip: K 0 is the source, K 1 what the first call returned, and so on.
 * Several values of an array argument are separated by '/'. A call's
 * `clip` is what the call before it returned (the first's, the source)
 * unless it names one. The last call's clip is the output.
 *
 * --time: one line on standard error, "vapoursynth_host: N frames in T ms",
 * the wall time from the first request to the last frame of every output
 * (the writing of the files left out).
 *
 * Exit status 0 when every frame was made (and written); 1, with the
 * core's or a plug-in's message on standard error, otherwise; 2 for a
 * command line it cannot read. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <VapourSynth4.h>

static const VSAPI* vsapi;

/* The formats a command line may name, for the source and for an int
 * argument such as resize's `format`. */
static const struct {
    const char* name;
    uint32_t id;
} named_formats[] = {
    {"RGB24", pfRGB24},       {"RGBS", pfRGBS},           {"GRAY8", pfGray8},
    {"YUV420P8", pfYUV420P8}, {"YUV444P8", pfYUV444P8},   {"RGB48", pfRGB48},
    {"RGBH", pfRGBH},         {"RGB30", pfRGB30},         {"YUV444PS", pfYUV444PS},
    {"YUV444PH", pfYUV444PH}, {"YUV444P16", pfYUV444P16}, {"GRAYS", pfGrayS},
};

/* The id of the format named `name`; 0 for none. */
static uint32_t format_id(const char* name) {
    for (size_t i = 0; i < sizeof named_formats / sizeof named_formats[0]; ++i) {
        if (strcmp(name, named_formats[i].name) == 0) return named_formats[i].id;
    }
    return 0;
}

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

/* One output: its node, where its frames go ("-": nowhere, each frame
 * freed as it comes), and the frames as they come. */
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
    if (frame && strcmp(request->output->path, "-") == 0) {
        vsapi->freeFrame(frame);
    } else if (frame) {
        request->output->frames[n] = frame;
    } else if (!all->error[0]) {
        snprintf(all->error, sizeof all->error, "frame %d: %s", n, error ? error : "failed");
    }
    if (--all->outstanding == 0) pthread_cond_signal(&all->done);
    pthread_mutex_unlock(&all->lock);
}

/* The type `function` of plug-in `plugin` declares for argument `name`
 * ("int", "float[]", "vnode", ...) into `type`; empty when it declares no
 * such argument. */
static void argument_type(VSPlugin* plugin, const char* function, const char* name, char* type,
                          size_t size) {
    type[0] = '\0';
    VSPluginFunction* declared = vsapi->getPluginFunctionByName(function, plugin);
    const char* arguments = declared ? vsapi->getPluginFunctionArguments(declared) : NULL;
    const size_t length = strlen(name);
    /* "clip:vnode;sigma:float[]:opt;..." */
    for (const char* at = arguments; at && *at;) {
        const char* end = strchr(at, ';');
        if (!end) end = at + strlen(at);
        if (strncmp(at, name, length) == 0 && at[length] == ':') {
            const char* start = at + length + 1;
            const char* stop = memchr(start, ':', (size_t)(end - start));
            if (!stop) stop = end;
            snprintf(type, size, "%.*s", (int)(stop - start), start);
            return;
        }
        at = *end ? end + 1 : end;
    }
}

/* Sets argument `name` to `value` (one value, or several separated by
 * '/') as `type` declares it; `clips` are the clips "@K" names. 0 when a
 * value cannot be taken. */
static int set_argument(VSMap* args, const char* name, char* value, const char* type,
                        VSNode* const* clips, int clip_count) {
    int ok = 1;
    char* rest = value;
    for (char* item; ok && (item = strsep(&rest, "/")) != NULL;) {
        char* end = NULL;
        if (item[0] == '@') {
            const long k = strtol(item + 1, &end, 10);
            ok = *end == '\0' && end != item + 1 && k >= 0 && k < clip_count;
            if (ok) vsapi->mapSetNode(args, name, clips[k], maAppend);
        } else if (strncmp(type, "int", 3) == 0) {
            long long number = strtoll(item, &end, 10);
            if (end == item && format_id(item)) number = format_id(item);
            vsapi->mapSetInt(args, name, number, maAppend);
        } else if (strncmp(type, "float", 5) == 0) {
            vsapi->mapSetFloat(args, name, strtod(item, NULL), maAppend);
        } else {
            /* Text, or an argument the function does not declare, whose
             * refusal is the core's to word. */
            vsapi->mapSetData(args, name, item, -1, dtUtf8, maAppend);
        }
    }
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

enum { max_calls = 16 };

/* The clip of one SETTING: its calls made in turn on `source`. A new
 * reference, or null with the reason said. */
static VSNode* make_chain(VSCore* core, VSNode* source, const char* setting) {
    char* copy = strdup(setting);
    if (!copy) return NULL;
    VSNode* clips[max_calls + 1] = {vsapi->addNodeRef(source)};
    int count = 1;
    int ok = 1;
    char* rest = copy;
    for (char* call; ok && (call = strsep(&rest, "|")) != NULL;) {
        if (count > max_calls) {
            fprintf(stderr, "vapoursynth_host: more than %d calls in %s\n", max_calls, setting);
            ok = 0;
            break;
        }
        /* "space.function:arguments", or trel.Denoise's arguments alone. */
        const char* space = "trel";
        const char* function = "Denoise";
        char* arguments = call;
        char* colon = strchr(call, ':');
        char* dot = colon ? memchr(call, '.', (size_t)(colon - call)) : NULL;
        if (dot && !memchr(call, '=', (size_t)(colon - call))) {
            *dot = '\0';
            *colon = '\0';
            space = call;
            function = dot + 1;
            arguments = colon + 1;
        }
        VSPlugin* plugin = vsapi->getPluginByNamespace(space, core);
        VSMap* args = vsapi->createMap();
        int clip_named = 0;
        if (arguments[0] && strcmp(arguments, "-") != 0) {
            char* items = arguments;
            for (char* item; ok && (item = strsep(&items, ",")) != NULL;) {
                char* value = strchr(item, '=');
                if (!value) {
                    ok = 0;
                    break;
                }
                *value++ = '\0';
                char type[32] = "";
                if (plugin) argument_type(plugin, function, item, type, sizeof type);
                ok = set_argument(args, item, value, type, clips, count);
                if (strcmp(item, "clip") == 0) clip_named = 1;
            }
        }
        if (!ok) {
            fprintf(stderr, "vapoursynth_host: cannot take the setting %s\n", setting);
        } else {
            if (!clip_named) vsapi->mapSetNode(args, "clip", clips[count - 1], maReplace);
            clips[count] = invoke_clip(core, space, function, args);
            ok = clips[count] != NULL;
            ++count;
        }
        vsapi->freeMap(args);
    }
    VSNode* made = ok ? vsapi->addNodeRef(clips[count - 1]) : NULL;
    for (int k = 0; k < count; ++k) vsapi->freeNode(clips[k]);
    free(copy);
    return made;
}

/* The clip the chains are handed: the pictures of `input`, or a blank clip
 * of a format they cannot be given in. */
static VSNode* make_source(VSCore* core, const char* format, int width, int height, int frames,
                           const uint8_t* pictures) {
    const uint32_t id = format_id(format);
    if (!id) {
        fprintf(stderr, "vapoursynth_host: no format %s here\n", format);
        return NULL;
    }
    if (pictures) {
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

static double now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/* Loads each plug-in of `paths` (separated by ':'); 0 with the core's
 * message said when one does not load. */
static int load_plugins(VSCore* core, const char* paths) {
    char* copy = strdup(paths);
    int ok = copy != NULL;
    char* rest = copy;
    for (char* path; ok && (path = strsep(&rest, ":")) != NULL;) {
        VSMap* load = vsapi->createMap();
        vsapi->mapSetData(load, "path", path, -1, dtUtf8, maReplace);
        VSMap* loaded = vsapi->invoke(vsapi->getPluginByNamespace("std", core), "LoadPlugin", load);
        if (vsapi->mapGetError(loaded)) {
            fprintf(stderr, "vapoursynth_host: std.LoadPlugin: %s\n", vsapi->mapGetError(loaded));
            ok = 0;
        }
        vsapi->freeMap(loaded);
        vsapi->freeMap(load);
    }
    free(copy);
    return ok;
}

int main(int argc, char** argv) {
    const int timed = argc > 1 && strcmp(argv[1], "--time") == 0;
    argc -= timed;
    argv += timed;
    if (argc < 10 || (argc - 8) % 2 != 0) {
        fprintf(stderr,
                "usage: vapoursynth_host [--time] PLUGINS THREADS FORMAT WIDTH HEIGHT FRAMES "
                "INPUT OUTPUT SETTING [OUTPUT SETTING]...\n");
        return 2;
    }
    const char* plugin_paths = argv[1];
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

    /* The plug-ins stay loaded after the core is freed, so that a leak
     * checker at exit can still name their functions. */
    VSCore* core = vsapi->createCore(ccfDisableAutoLoading | ccfDisableLibraryUnloading);
    vsapi->setThreadCount(threads, core);
    int status = 1;
    struct output* outputs = calloc(count, sizeof *outputs);
    struct request* requests = calloc(count, sizeof *requests);
    VSNode* source = NULL;
    if (load_plugins(core, plugin_paths) && outputs && requests &&
        (source = make_source(core, format, width, height, frames, pictures))) {
        status = 0;
        for (int i = 0; status == 0 && i < count; ++i) {
            outputs[i].path = argv[8 + 2 * i];
            outputs[i].frames = calloc(frames, sizeof *outputs[i].frames);
            if (!outputs[i].frames ||
                !(outputs[i].node = make_chain(core, source, argv[9 + 2 * i])))
                status = 1;
        }
    }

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
        const double start = now_ms();
        for (int n = 0; n < frames; ++n) {
            for (int i = 0; i < count; ++i) {
                vsapi->getFrameAsync(n, outputs[i].node, frame_done, &requests[i]);
            }
        }
        pthread_mutex_lock(&all.lock);
        while (all.outstanding > 0) pthread_cond_wait(&all.done, &all.lock);
        pthread_mutex_unlock(&all.lock);
        if (all.error[0]) {
            fprintf(stderr, "vapoursynth_host: %s\n", all.error);
            status = 1;
        } else if (timed) {
            fprintf(stderr, "vapoursynth_host: %d frames in %.3f ms\n", count * frames,
                    now_ms() - start);
        }
        for (int i = 0; status == 0 && i < count; ++i) {
            if (strcmp(outputs[i].path, "-") != 0 && !write_output(&outputs[i], frames)) status = 1;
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
