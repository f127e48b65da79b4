#pragma once
// Base of every generated text grammar: holds the machine state and feeds it input, keeping a token that
// crosses the end of one piece of input contiguous for the grammar's actions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quarnel {

class Stream;

class RagelParser {
public:
    RagelParser() = default;
    RagelParser(const RagelParser&) = delete;
    RagelParser& operator=(const RagelParser&) = delete;
    virtual ~RagelParser() = default;

    // Prepares for a new input; grammars also set their start state here.
    virtual void init();
    // Whether the parser wants no more input; grammars whose input runs to the end of a stream say false.
    virtual bool complete() const { return final(); }
    virtual bool final() const = 0;
    virtual bool error() const = 0;

    // Whole inputs: each calls init and returns the bytes consumed, which is where the input was rejected
    // when error() is true afterwards.
    size_t run(const char* text);
    size_t run(const std::string& text);
    // One piece of a longer input; the caller calls init once before the first piece and passes another
    // piece only when the previous one was consumed entirely.
    size_t run(const void* data, size_t length, bool isEof);
    // Everything the stream delivers; what the machine did not consume is unread when the stream can.
    uint64_t run(Stream& stream);
    uint64_t run(const std::shared_ptr<Stream>& stream);

protected:
    // Runs the machine over [p, pe); on reaching eof it runs the end-of-input actions.
    virtual void exec() = 0;
    // The earliest input position that must survive into the next piece, or null.
    virtual const char* tokenStart() const { return tokenBegin; }
    // Moves every token pointer that is not null by offset bytes.
    virtual void shiftPointers(ptrdiff_t offset);

    // Moves a pointer between two unrelated buffers without pointer arithmetic across objects.
    static const char* shifted(const char* pointer, ptrdiff_t offset)
    {
        return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(pointer) + offset);
    }

    int cs = 0;
    const char* p = nullptr;
    const char* pe = nullptr;
    const char* eof = nullptr;
    const char* tokenBegin = nullptr;
    std::string heldToken;
};

// For grammars that call sub-machines: the generated code pushes and pops states on `stack`, calling
// prepush() before each push and postpop() after each pop.
class RagelParserWithStack : public RagelParser {
public:
    void init() override;

protected:
    void prepush()
    {
        if (stack.empty())
            stack.resize(1);
        if (top >= stack.size())
            stack.resize(stack.size() * 2);
    }
    void postpop()
    {
        if (top <= stack.size() / 4)
            stack.resize(stack.size() / 2);
    }

    std::vector<int> stack;
    uint64_t top = 0;
};

}  // namespace Quarnel
