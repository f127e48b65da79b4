#pragma once
// Read-only streams that decipher stored ciphertext ("x-ciphertext") sector by sector.
//
// Layout: the plaintext and its PKCS#7 padding (always present) enciphered as a whole, cut into sectors of
// 4,096 bytes. Blowfish enciphers each 8-byte block on its own; AES-256 runs CBC restarted at every
// sector with the sector's own IV (see key_schedule.h). Sectors are independent, so the stream seeks by
// restarting at the sector that holds the target.
//
// A read asks its parent for one window of ciphertext plus a sector more (so that the last block is known
// to be last before it is deciphered). The window starts small (a sector; four sectors per thread on a
// scheduler of several threads) and, while the parent delivers faster than a network would, doubles with
// every pass up to 64 sectors per thread, within a memory budget shared by all streams. On several threads it
// is deciphered in one task per thread while a further task reads the next window from the parent. Valid
// padding at the end is removed and sets paddingFound; invalid padding is no error (a wrong key shows only
// this way), and a trailing piece shorter than a block is never returned. When the parent fails, also while
// it is read ahead, every whole block read before the failure is still deciphered and handed out; the first
// read that gets none of them throws the failure, and so does every read after it until a seek.
//
// One fiber uses a stream at a time. Destroying it releases the parent without closing it.

#include <cstdint>
#include <exception>
#include <vector>

#include "corvath/key_schedule.h"
#include "quarnel/fiber.h"
#include "quarnel/streams/buffer.h"
#include "quarnel/streams/filter.h"

namespace Corvath {

class CryptoStream : public Quarnel::MutatingFilterStream {
public:
    ~CryptoStream() override;

    // Set when the end was reached and valid padding was removed, by a read or by size(); a seek clears it.
    bool paddingFound = false;

    bool supportsWrite() override { return false; }
    bool supportsSeek() override { return parent()->supportsSeek(); }
    bool supportsSize() override { return parent()->supportsSeek() && parent()->supportsSize(); }

    using Quarnel::MutatingFilterStream::read;
    size_t read(Quarnel::Buffer& buffer, size_t length) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    // The plaintext size; leaves the parent where it was.
    long long size() override;

protected:
    // A start of 0 or more (a multiple of 4,096) is the plaintext offset to begin at: the parent is sought
    // there when it can seek. A negative start reads the parent from where it stands, as offset 0.
    CryptoStream(Stream::ptr parent, bool own, long long start, size_t blockSize);

    // Deciphers (or enciphers) whole blocks that start at a sector boundary.
    virtual void cipher(bool encrypt, const unsigned char* in, unsigned char* out, size_t length,
                        uint64_t sector) = 0;
    // Cuts valid padding off the end of the buffer and returns its length; 0 leaves the buffer as it was.
    virtual size_t removePadding(Quarnel::Buffer& buffer);

private:
    size_t deliver(Quarnel::Buffer& buffer, size_t length);
    size_t inputAvailable() const { return m_inputEnd - m_inputBegin; }
    void fillInput(size_t target);
    // Deciphers the first `length` bytes of the input; with readAhead, reads the parent meanwhile until the
    // input would hold `target` bytes again.
    void decipherFront(size_t length, bool readAhead, size_t target);
    void clearInput();
    // Gives back the memory budget of grown windows.
    void releaseGrowth();

    // Ciphertext not yet deciphered: bytes [m_inputBegin, m_inputEnd) of m_input, kept in one piece so
    // that the tasks work on it in place; m_ahead receives the next window while they do.
    std::vector<unsigned char> m_input;
    size_t m_inputBegin = 0;
    size_t m_inputEnd = 0;
    std::vector<unsigned char> m_ahead;
    std::exception_ptr m_parentFailure;  // the parent failed after the input it left
    Quarnel::Buffer m_output;  // plaintext not yet returned
    size_t m_window = 0;  // bytes of ciphertext per pass; 0 until the first read after a start or seek
    bool m_parentFast = false;  // the parent's last delivery outran a network
    size_t m_grownBytes = 0;    // this stream's share of the growth budget
    uint64_t m_sector = 0;
    long long m_position = 0;
    long long m_sizeCache = -1;
    const size_t m_blockSize;
    const size_t m_sectorSize = kSectorSize;
    size_t m_threadCount = 0;
    std::vector<Quarnel::Fiber::ptr> m_taskFibers;  // reused by every parallel pass
};

class AESStream : public CryptoStream {
public:
    // The schedule (a deciphering one) is copied: the key list entry it came from may go away.
    AESStream(const AESSchedule& schedule, Stream::ptr parent, bool own, long long start);

protected:
    void cipher(bool encrypt, const unsigned char* in, unsigned char* out, size_t length, uint64_t sector) override;

private:
    const AESSchedule m_schedule;
};

class BlowfishStream : public CryptoStream {
public:
    BlowfishStream(const BlowfishSchedule& schedule, Stream::ptr parent, bool own, long long start);

protected:
    void cipher(bool encrypt, const unsigned char* in, unsigned char* out, size_t length, uint64_t sector) override;

private:
    const BlowfishSchedule m_schedule;
};

}  // namespace Corvath
