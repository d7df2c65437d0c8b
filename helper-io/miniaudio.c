/* The one translation unit that compiles miniaudio, for every program: its decoders
   (WAV, FLAC, MP3 and, through stb_vorbis, Ogg Vorbis) that qv-whisper reads files with,
   and the data converter of helper-io's AudioConverter; nothing that touches devices. */
#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.c>

#define MINIAUDIO_IMPLEMENTATION
#define MA_NO_DEVICE_IO
#define MA_NO_THREADING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#include <miniaudio.h>

/* stb_vorbis keeps the setup memory of a stream whose headers are damaged when it gives
   up on it (some 15 MB for one such file), so every block it takes is kept on a list of
   this thread, and the audio reader frees what is left on it once its decoder is gone. */
#include <assert.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#if defined(__linux__)
#include <alloca.h>
#endif

typedef struct qv_vorbis_block {
  struct qv_vorbis_block* prev;
  struct qv_vorbis_block* next;
  max_align_t align[]; /* the caller's bytes start here, aligned for any type */
} qv_vorbis_block;

static _Thread_local qv_vorbis_block* qv_vorbis_blocks = NULL;

static void qv_vorbis_link(qv_vorbis_block* b) {
  b->prev = NULL;
  b->next = qv_vorbis_blocks;
  if (qv_vorbis_blocks != NULL) qv_vorbis_blocks->prev = b;
  qv_vorbis_blocks = b;
}

static void qv_vorbis_unlink(qv_vorbis_block* b) {
  if (b->prev != NULL) b->prev->next = b->next;
  else qv_vorbis_blocks = b->next;
  if (b->next != NULL) b->next->prev = b->prev;
}

static void* qv_vorbis_malloc(size_t size) {
  if (size > (size_t)-1 - sizeof(qv_vorbis_block)) return NULL;
  qv_vorbis_block* b = (qv_vorbis_block*)malloc(sizeof(qv_vorbis_block) + size);
  if (b == NULL) return NULL;
  qv_vorbis_link(b);
  return b->align;
}

static void qv_vorbis_free(void* p) {
  if (p == NULL) return;
  qv_vorbis_block* b = (qv_vorbis_block*)((char*)p - offsetof(qv_vorbis_block, align));
  qv_vorbis_unlink(b);
  free(b);
}

static void* qv_vorbis_realloc(void* p, size_t size) {
  if (p == NULL) return qv_vorbis_malloc(size);
  if (size > (size_t)-1 - sizeof(qv_vorbis_block)) return NULL;
  qv_vorbis_block* b = (qv_vorbis_block*)((char*)p - offsetof(qv_vorbis_block, align));
  qv_vorbis_unlink(b);
  qv_vorbis_block* moved = (qv_vorbis_block*)realloc(b, sizeof(qv_vorbis_block) + size);
  if (moved == NULL) {
    qv_vorbis_link(b);
    return NULL;
  }
  qv_vorbis_link(moved);
  return moved->align;
}

size_t qv_vorbis_release_blocks(void) {
  size_t count = 0;
  while (qv_vorbis_blocks != NULL) {
    qv_vorbis_block* b = qv_vorbis_blocks;
    qv_vorbis_blocks = b->next;
    free(b);
    ++count;
  }
  return count;
}

/* stb_vorbis converts floor()'s result to int without a range check, and a damaged
   codebook (many dimensions) makes it pow(2, 255): undefined behaviour. Clamped to int's
   range (not a number to its lowest value) the conversion is defined and, for such a
   codebook, gives the count its own formula means. */
static double qv_vorbis_floor(double x) {
  if (x >= 2147483647.0) return 2147483647.0;
  if (!(x > -2147483648.0)) return -2147483648.0;
  return floor(x);
}

#define malloc(size) qv_vorbis_malloc(size)
#define realloc(p, size) qv_vorbis_realloc(p, size)
#define free(p) qv_vorbis_free(p)
#define floor(x) qv_vorbis_floor(x)
#undef STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.c>
#undef malloc
#undef realloc
#undef free
#undef floor
