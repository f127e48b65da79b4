#pragma once
// The XML event parser: reports what a document holds, in document order, to a handler. It builds no
// tree, expands no references and leaves matching end tags to start tags to the handler.

#include <string>

#include "quarnel/ragel.h"

namespace Quarnel {

// Every event does nothing unless overridden; a string argument is valid only during the call.
class XMLParserEventHandler {
public:
    virtual ~XMLParserEventHandler() = default;
    virtual void onStartTag(const std::string& /*name*/) {}
    virtual void onEndTag(const std::string& /*name*/) {}
    // The element of the last start tag was written in the empty form and is complete.
    virtual void onEmptyTag() {}
    virtual void onAttributeName(const std::string& /*name*/) {}
    // The raw text between the quotes; never called for an empty value.
    virtual void onAttributeValue(const std::string& /*value*/) {}
    // One run of raw character data; runs are cut at every reference.
    virtual void onInnerText(const std::string& /*text*/) {}
    // The whole reference, from the ampersand to the semicolon.
    virtual void onReference(const std::string& /*reference*/) {}
};

// After a run, error() tells that the document broke the grammar and final() that one root element was
// read to its end. Input that ends early is neither.
class XMLParser : public RagelParserWithStack {
public:
    explicit XMLParser(XMLParserEventHandler& handler) : handler(handler) {}

    void init() override;
    bool complete() const override { return false; }
    bool final() const override;
    bool error() const override { return cs == 0; }

protected:
    void exec() override;

private:
    // The open token as a string, reusing one allocation for every event.
    const std::string& token(const unsigned char* end);

    XMLParserEventHandler& handler;
    std::string scratch;
};

}  // namespace Quarnel
