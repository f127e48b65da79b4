/*
 * Every capability query and every operation other than read and write goes straight to the
 * parent, so a subclass that implements only read and write inherits the parent's seeking, sizing,
 * finding and unreading. MutatingFilterStream overrides those operations again and routes them to
 * Stream's own implementations instead, so none of them ever reaches the parent. Its supportsTell
 * asks supportsSeek through the virtual call, so a subclass that reports seeking also reports
 * telling. Flushing and closing are the two calls whose forwarding depends on an argument or on
 * the ownership flag.
 */
#pragma once
// Bases of layered streams. A FilterStream sits on a parent and forwards to it; read and write are left to
// each concrete filter. `own` decides only whether close() reaches the parent: the parent object is
// always kept alive by the shared pointer. A MutatingFilterStream's bytes differ from its parent's, so it
// switches off positioning, sizing, searching and unreading.

#include "quarnel/streams/stream.h"

namespace Quarnel {

class FilterStream : public Stream {
public:
    FilterStream(Stream::ptr parent, bool own) : parent_(std::move(parent)), own_(own) {}

    // Returns the shared pointer by value, so the caller keeps the parent alive even if setParent
    // replaces it later.
    Stream::ptr parent() const { return parent_; }
    // Replaces the parent; the previous one is released, not closed.
    void setParent(Stream::ptr parent) { parent_ = std::move(parent); }
    bool ownsParent() const { return own_; }

    bool supportsHalfClose() override { return parent_->supportsHalfClose(); }
    bool supportsRead() override { return parent_->supportsRead(); }
    bool supportsWrite() override { return parent_->supportsWrite(); }
    bool supportsSeek() override { return parent_->supportsSeek(); }
    bool supportsTell() override { return parent_->supportsTell(); }
    bool supportsSize() override { return parent_->supportsSize(); }
    bool supportsTruncate() override { return parent_->supportsTruncate(); }
    bool supportsFind() override { return parent_->supportsFind(); }
    bool supportsUnread() override { return parent_->supportsUnread(); }

    // A filter holds nothing of its own to release, so closing a filter that does not own its
    // parent does nothing at all.
    void close(CloseType type = BOTH) override {
        if (own_) parent_->close(type);
    }
    using Stream::read;
    using Stream::write;
    void cancelRead() override { parent_->cancelRead(); }
    void cancelWrite() override { parent_->cancelWrite(); }
    long long seek(long long offset, Anchor anchor = BEGIN) override { return parent_->seek(offset, anchor); }
    long long size() override { return parent_->size(); }
    void truncate(long long size) override { parent_->truncate(size); }
    // There is no buffer at this level: with flushParent false the call is a no-op, and otherwise
    // the whole chain below is flushed, because true is passed on.
    void flush(bool flushParent = true) override {
        if (flushParent) parent_->flush(true);
    }
    ptrdiff_t find(const std::string& delimiter, size_t sanitySize = ~size_t(0),
                   bool throwIfNotFound = true) override {
        return parent_->find(delimiter, sanitySize, throwIfNotFound);
    }
    ptrdiff_t find(char delimiter, size_t sanitySize = ~size_t(0), bool throwIfNotFound = true) override {
        return parent_->find(delimiter, sanitySize, throwIfNotFound);
    }
    void unread(const Buffer& buffer, size_t len = ~size_t(0)) override { parent_->unread(buffer, len); }
    boost::signals2::connection onRemoteClose(const RemoteCloseSlot& slot) override {
        return parent_->onRemoteClose(slot);
    }

private:
    Stream::ptr parent_;
    // Fixed at construction; setParent leaves it as it is, so a replacement parent is closed (or
    // not) exactly as the first one would have been.
    bool own_;
};

class MutatingFilterStream : public FilterStream {
public:
    MutatingFilterStream(Stream::ptr parent, bool own) : FilterStream(std::move(parent), own) {}

    bool supportsSeek() override { return false; }
    // Goes through the virtual supportsSeek, so a subclass that turns seeking back on gets telling
    // with it.
    bool supportsTell() override { return supportsSeek(); }
    bool supportsSize() override { return false; }
    bool supportsTruncate() override { return false; }
    bool supportsFind() override { return false; }
    bool supportsUnread() override { return false; }

    // Uses Stream's implementation rather than the parent's, so a seek never lands on the parent's
    // bytes, which are not this stream's bytes.
    long long seek(long long offset, Anchor anchor = BEGIN) override { return Stream::seek(offset, anchor); }
    long long size() override { return Stream::size(); }
    void truncate(long long size) override { Stream::truncate(size); }
    ptrdiff_t find(const std::string& delimiter, size_t sanitySize = ~size_t(0),
                   bool throwIfNotFound = true) override {
        return Stream::find(delimiter, sanitySize, throwIfNotFound);
    }
    ptrdiff_t find(char delimiter, size_t sanitySize = ~size_t(0), bool throwIfNotFound = true) override {
        return Stream::find(delimiter, sanitySize, throwIfNotFound);
    }
    void unread(const Buffer& buffer, size_t len = ~size_t(0)) override { Stream::unread(buffer, len); }
};

}  // namespace Quarnel
