/* The pages of the one cipher (ChaCha20-Poly1305, a tag per page) sealed and opened with
   libsodium's ChaCha20 and Poly1305 in place of the library's portable ones: the same algorithms
   over the same bytes, so the files are the same, at about a third of their CPU a page. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which code seals and opens the pages from the next connection on: libsodium's (1, set at the
   library's start) or the library's own (0). For tests, with no connection open. */
void zolt_sqlite3mc_fast_pages(int on);

/* Whether libsodium's stream over `n` bytes from block `counter` (the 32-bit counter wrapping as
   the library's does) and its tag over `n` bytes are the library's own, for random bytes. */
int zolt_sqlite3mc_stream_agrees(uint32_t counter, size_t n);
int zolt_sqlite3mc_tag_agrees(size_t n);

#ifdef __cplusplus
}
#endif
