/* The pinned amalgamation, compiled here whole, with the one cipher's page codec sealing and
   opening pages through libsodium's ChaCha20 (IETF: a 96-bit nonce, a 32-bit block counter) and
   Poly1305 (sqlite3mc/pages.h). Everything else, the key's handling and the format included, is
   the library's own: the two functions below are its EncryptPageChaCha20Cipher and
   DecryptPageChaCha20Cipher with the primitives swapped (and the unused all-zero scan of a read
   page left out), put into its table of ciphers once it has registered them. */
#define SQLITE_EXTRA_INIT_MUTEXED zolt_sqlite3mc_pages_init
#include "sqlite3.c"
/* After the amalgamation, which sets the system headers' feature macros first. */
#include <sodium.h>

#include "sqlite3mc/pages.h"

/* The library's stream wraps its 32-bit block counter within the nonce; libsodium refuses a
   counter that would wrap, so the bytes past the wrap go on from block 0. */
static void fast_chacha20_xor(void* buffer, size_t n, const uint8_t key[32], const uint8_t nonce[12],
                              uint32_t counter) {
  unsigned char* buf = buffer;
  const unsigned long long before_wrap = (((unsigned long long)1 << 32) - counter) * 64u;
  if (n > before_wrap) {
    crypto_stream_chacha20_ietf_xor_ic(buf, buf, before_wrap, nonce, counter, key);
    buf += before_wrap;
    n -= (size_t)before_wrap;
    counter = 0;
  }
  crypto_stream_chacha20_ietf_xor_ic(buf, buf, n, nonce, counter, key);
}

static void fast_poly1305(const uint8_t* msg, size_t n, const uint8_t key[32], uint8_t tag[16]) {
  crypto_onetimeauth_poly1305(tag, msg, n, key);
}

/* Where the first page's sealed part starts, and whether its header stays plain. */
static int page1_offset(const ChaCha20Cipher* c, int* usePlaintextHeader) {
  const int plaintextHeaderSize = c->m_plaintextHeaderSize;
  if (plaintextHeaderSize <= 0) return (c->m_legacy != 0) ? 0 : CIPHER_PAGE1_OFFSET;
  *usePlaintextHeader = 1;
  if (c->m_legacy != 0) return plaintextHeaderSize;
  return plaintextHeaderSize > CIPHER_PAGE1_OFFSET ? plaintextHeaderSize : CIPHER_PAGE1_OFFSET;
}

static int FastEncryptPageChaCha20Cipher(void* cipher, int page, unsigned char* data, int len, int reserved) {
  ChaCha20Cipher* chacha20Cipher = (ChaCha20Cipher*)cipher;
  int rc = SQLITE_OK;
  int legacy = chacha20Cipher->m_legacy;
  int nReserved = (reserved == 0 && legacy == 0) ? 0 : GetReservedChaCha20Cipher(cipher);
  int n = len - nReserved;
  int usePlaintextHeader = 0;
  uint8_t otk[OTK_LEN_CHACHA20];
  uint32_t counter;
  int offset = 0;

  if (page == 1) offset = page1_offset(chacha20Cipher, &usePlaintextHeader);
  if ((legacy == 0 && nReserved > reserved) || ((legacy != 0 && nReserved != reserved)))
    return SQLITE_CORRUPT;

  if (nReserved > 0) {
    memset(otk, 0, OTK_LEN_CHACHA20);
    chacha20_rng(data + n, PAGE_NONCE_LEN_CHACHA20);
    counter = LOAD32_LE(data + n + PAGE_NONCE_LEN_CHACHA20 - 4) ^ page;
    fast_chacha20_xor(otk, OTK_LEN_CHACHA20, chacha20Cipher->m_key, data + n, counter);
    fast_chacha20_xor(data + offset, n - offset, otk + 32, data + n, counter + 1);
    if (page == 1 && usePlaintextHeader == 0) memcpy(data, chacha20Cipher->m_salt, SALTLENGTH_CHACHA20);
    fast_poly1305(data, n + PAGE_NONCE_LEN_CHACHA20, otk, data + n + PAGE_NONCE_LEN_CHACHA20);
  } else {
    uint8_t nonce[PAGE_NONCE_LEN_CHACHA20];
    memset(otk, 0, OTK_LEN_CHACHA20);
    sqlite3mcGenerateInitialVector(page, nonce);
    counter = LOAD32_LE(&nonce[PAGE_NONCE_LEN_CHACHA20 - 4]) ^ page;
    fast_chacha20_xor(otk, OTK_LEN_CHACHA20, chacha20Cipher->m_key, nonce, counter);
    fast_chacha20_xor(data + offset, n - offset, otk + 32, nonce, counter + 1);
    if (page == 1 && usePlaintextHeader == 0) memcpy(data, chacha20Cipher->m_salt, SALTLENGTH_CHACHA20);
  }
  sqlite3mcSecureZeroMemory(otk, OTK_LEN_CHACHA20);
  return rc;
}

static int FastDecryptPageChaCha20Cipher(void* cipher, int page, unsigned char* data, int len, int reserved,
                                         int hmacCheck) {
  ChaCha20Cipher* chacha20Cipher = (ChaCha20Cipher*)cipher;
  int rc = SQLITE_OK;
  int legacy = chacha20Cipher->m_legacy;
  int nReserved = (reserved == 0 && legacy == 0) ? 0 : GetReservedChaCha20Cipher(cipher);
  int n = len - nReserved;
  int usePlaintextHeader = 0;
  uint8_t otk[OTK_LEN_CHACHA20];
  uint32_t counter;
  uint8_t tag[16];
  int offset = 0;

  if (page == 1) offset = page1_offset(chacha20Cipher, &usePlaintextHeader);
  if ((legacy == 0 && nReserved > reserved) || ((legacy != 0 && nReserved != reserved)))
    return (page == 1) ? SQLITE_NOTADB : SQLITE_CORRUPT;

  if (nReserved > 0) {
    memset(otk, 0, OTK_LEN_CHACHA20);
    counter = LOAD32_LE(data + n + PAGE_NONCE_LEN_CHACHA20 - 4) ^ page;
    fast_chacha20_xor(otk, OTK_LEN_CHACHA20, chacha20Cipher->m_key, data + n, counter);
    fast_poly1305(data, n + PAGE_NONCE_LEN_CHACHA20, otk, tag);
    fast_chacha20_xor(data + offset, n - offset, otk + 32, data + n, counter + 1);
    if (hmacCheck != 0 && poly1305_tagcmp(data + n + PAGE_NONCE_LEN_CHACHA20, tag))
      rc = (page == 1) ? SQLITE_NOTADB : SQLITE_CORRUPT;
    if (page == 1 && usePlaintextHeader == 0 && rc == SQLITE_OK) memcpy(data, SQLITE_FILE_HEADER, 16);
  } else {
    uint8_t nonce[PAGE_NONCE_LEN_CHACHA20];
    memset(otk, 0, OTK_LEN_CHACHA20);
    sqlite3mcGenerateInitialVector(page, nonce);
    counter = LOAD32_LE(&nonce[PAGE_NONCE_LEN_CHACHA20 - 4]) ^ page;
    fast_chacha20_xor(otk, OTK_LEN_CHACHA20, chacha20Cipher->m_key, nonce, counter);
    fast_chacha20_xor(data + offset, n - offset, otk + 32, nonce, counter + 1);
    if (page == 1 && usePlaintextHeader == 0) memcpy(data, SQLITE_FILE_HEADER, 16);
  }
  sqlite3mcSecureZeroMemory(otk, OTK_LEN_CHACHA20);
  return rc;
}

static CipherDescriptor* chacha20_entry(void) {
  int i;
  for (i = 0; i < CODEC_COUNT_MAX; ++i) {
    CipherDescriptor* d = &globalCodecDescriptorTable[i];
    if (d->m_name == NULL || d->m_name[0] == 0) break;
    if (sqlite3_stricmp(d->m_name, CIPHER_NAME_CHACHA20) == 0) return d;
  }
  return NULL;
}

/* Run by sqlite3_initialize right after the library registered its ciphers, under its mutex. */
int zolt_sqlite3mc_pages_init(const char* arg) {
  (void)arg;
  if (sodium_init() < 0) return SQLITE_ERROR;
  zolt_sqlite3mc_fast_pages(1);
  return chacha20_entry() ? SQLITE_OK : SQLITE_ERROR;
}

void zolt_sqlite3mc_fast_pages(int on) {
  CipherDescriptor* d = chacha20_entry();
  if (d == NULL) return;
  d->m_encryptPage = on ? FastEncryptPageChaCha20Cipher : mcChaCha20Descriptor.m_encryptPage;
  d->m_decryptPage = on ? FastDecryptPageChaCha20Cipher : mcChaCha20Descriptor.m_decryptPage;
}

int zolt_sqlite3mc_stream_agrees(uint32_t counter, size_t n) {
  uint8_t key[32], nonce[12];
  unsigned char* a = sqlite3_malloc64(n + 1);
  unsigned char* b = sqlite3_malloc64(n + 1);
  int same;
  if (a == NULL || b == NULL) {
    sqlite3_free(a);
    sqlite3_free(b);
    return 0;
  }
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  randombytes_buf(a, n + 1);
  memcpy(b, a, n + 1);
  chacha20_xor(a, n, key, nonce, counter);
  fast_chacha20_xor(b, n, key, nonce, counter);
  same = memcmp(a, b, n + 1) == 0;
  sqlite3_free(a);
  sqlite3_free(b);
  return same;
}

int zolt_sqlite3mc_tag_agrees(size_t n) {
  uint8_t key[32], a[16], b[16];
  unsigned char* msg = sqlite3_malloc64(n + 1);
  int same;
  if (msg == NULL) return 0;
  randombytes_buf(key, sizeof key);
  randombytes_buf(msg, n + 1);
  poly1305(msg, n, key, a);
  fast_poly1305(msg, n, key, b);
  same = memcmp(a, b, sizeof a) == 0;
  sqlite3_free(msg);
  return same;
}
