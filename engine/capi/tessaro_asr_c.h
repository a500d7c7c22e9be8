/* C interface of the tessaro speech-recognition engine. */
#ifndef TESSARO_ASR_C_H
#define TESSARO_ASR_C_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TESSARO_ASR_API __attribute__((visibility("default")))
#else
#define TESSARO_ASR_API
#endif

/* Static text naming the library and its version, "tessaro-asr 0.1.0". */
TESSARO_ASR_API const char *tessaro_asr_version(void);

#ifdef __cplusplus
}
#endif

#endif
