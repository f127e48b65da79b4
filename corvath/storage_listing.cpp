/*
 * Turns streamed XML listings into callbacks: parse runs a Quarnel XMLParser over the stream with
 * one of two event handlers and throws "Invalid XML!" when the parser reports an error. Both
 * handlers pass every tag through a NestingCheck, so mismatched end tags stop the read, and decode
 * every reference with decodeEntity. ListParserEventHandler fills a NamedObject and its current
 * Version from element text and attributes, hands each finished object to the callback and gathers
 * page-level values in the returned ListingPage. BackupSetsParserEventHandler builds one BackupSet
 * per element; numbers go through decimal and dates through date.
 */
#include "corvath/storage_listing.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "corvath/rfc1123_date.h"
#include "quarnel/exception.h"
#include "quarnel/http/date.h"
#include "quarnel/string.h"
#include "quarnel/xml.h"

namespace Corvath {

namespace {

[[noreturn]] void invalidXml() { QUARNEL_THROW(std::invalid_argument("Invalid XML!")); }

// Digits only, within 64 bits: a sign or an overflow must not turn into a huge size.
uint64_t decimal(const std::string& text) {
    if (text.empty())
        throw boost::bad_lexical_cast();
    uint64_t value = 0;
    for (char c : text) {
        // The bound is checked before multiplying: for 18446744073709551616 the last digit 6 meets
        // value 1844674407370955161 against (2^64-1-6)/10 = 1844674407370955160 and throws, while
        // ...615 ends at exactly 2^64-1.
        if (c < '0' || c > '9' || value > (~0ull - (c - '0')) / 10)
            throw boost::bad_lexical_cast();
        value = value * 10 + (c - '0');
    }
    return value;
}

int64_t date(const std::string& text) {
    try {
        // The fixed-width reader is tried first; any invalid_argument from it hands the text to
        // the general HTTP date reader, whose own failure propagates out of the catch block.
        return parseRFC1123DateLW(text.data(), text.size());
    } catch (const std::invalid_argument&) {
        return secondsSinceEpoch(Quarnel::HTTP::parseHttpDate(text.data(), text.size()));
    }
}

// Encodes a code point as one to four UTF-8 bytes chosen by its range: 0xE9 becomes 0xC3 (0xC0 |
// 3) then 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The characters a document may hold (XML 1.0, production 2).
bool isXmlChar(uint32_t c) {
    // Excludes the surrogates D800 to DFFF, FFFE, FFFF and controls other than tab, line feed and
    // carriage return, so decodeEntity never hands appendUtf8 a surrogate.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The parser leaves matching end tags to start tags to its handler: a listing whose tags do not match is
// refused rather than read by guesswork.
class NestingCheck {
public:
    void open(const std::string& name) {
        if (depth == open_.size())
            open_.emplace_back();
        open_[depth++].assign(name);
    }
    // An end tag with nothing open, or naming another element than the innermost open one, refuses
    // the document.
    void close(const std::string& name) {
        if (depth == 0 || open_[depth - 1] != name)
            invalidXml();
        --depth;
    }
    // The element of the last start tag was written in the empty form.
    void closeEmpty() { --depth; }

private:
    // Strings beyond depth are kept for their storage.
    std::vector<std::string> open_;
    size_t depth = 0;
};

// Reads one listing page. Everything is keyed on the element most recently started, not on nesting;
// an element's text is collected whole (pieces are cut at references) and used at its end tag.
class ListParserEventHandler : public Quarnel::XMLParserEventHandler {
public:
    // The callback is held by reference, so it must outlive the handler; readListingPage keeps it
    // alive for the whole parse.
    explicit ListParserEventHandler(const NamedObjectCallback& callback) : callback(callback) {}

    ListingPage page;

    // Each start tag clears the collected text, so a parent's text before its first child is
    // dropped; a new NamedObject replaces the previous object.
    void onStartTag(const std::string& name) override {
        nesting.open(name);
        element = name;
        text.clear();
        if (name == "NamedObject") {
            currentObject = std::make_unique<NamedObject>();
        } else if (name == "Version") {
            currentVersion = NamedObject::Version();
        } else if (name == "metadata") {
            metadataName.clear();
            metadataValue.clear();
        }
    }

    void onAttributeName(const std::string& name) override { attribute = name; }

    void onAttributeValue(const std::string& value) override {
        if (element == "NamedObject") {
            if (!currentObject)
                return;
            if (attribute == "type")
                currentObject->isDirectory = value == "directory";
            else if (attribute == "deleted")
                currentObject->isDeleted = value == "true";
        } else if (element == "metadata") {
            if (attribute == "name")
                metadataName = decodeEntities(value);
            else if (attribute == "value")
                metadataValue = decodeEntities(value);
        } else if (attribute == "deleted") {
            // A deleted attribute on any element other than NamedObject and metadata, Version
            // included, marks the current version.
            currentVersion.deleted = value == "true";
        } else if (element == "Version") {
            if (attribute == "type")
                currentVersion.type = value == "baseline" ? 0 : value == "patch" ? 1 : 2;
            else if (attribute == "format")
                currentVersion.format = value == "bindiff" ? 1 : value == "vbi" ? 2 : 0;
        } else if (element == "fileAttributes" && value == "true") {
            const auto& names = fileAttributeNames();
            auto bit = names.find(attribute);
            if (bit != names.end())
                currentVersion.fileAttributes |= bit->second;
            if (attribute == "invalid_file")
                currentVersion.invalidFile = true;
        }
    }

    void onInnerText(const std::string& piece) override {
        // After any end tag element is empty, so text between a child's end and its parent's end
        // is ignored.
        if (!element.empty())
            text += piece;
    }

    void onReference(const std::string& reference) override {
        // Decoded wherever it stands: an unknown one is an error even where the text is not used.
        std::string decoded = decodeEntity(reference);
        if (!element.empty())
            text += decoded;
    }

    void onEmptyTag() override {
        nesting.closeEmpty();
        // An empty metadata element stores its pair in the version's metadata, a repeated name
        // overwriting the earlier value; empty elements have no text, so takeText is not called.
        if (element == "metadata")
            currentVersion.metadata[metadataName] = metadataValue;
        endElement(element);
    }

    void onEndTag(const std::string& name) override {
        nesting.close(name);
        // Only a leaf's end tag matches element, since a child's end cleared it; a parent such as
        // NamedObject or Version skips takeText and goes straight to endElement.
        if (name == element)
            takeText();
        endElement(name);
    }

private:
    void takeText() {
        // Page-level elements are handled before the object check, so they count outside any
        // NamedObject too; a bad number throws bad_lexical_cast from the handler.
        if (element == "IsTruncated") {
            if (text == "false")
                page.isTruncated = false;
        } else if (element == "NextBeginName") {
            page.nextBeginName += text;
        } else if (element == "NextMonotonicOrdinal") {
            page.nextMonotonicOrdinal = decimal(text);
        } else if (element == "TotalQuotaUsed") {
            page.totalQuotaUsed = decimal(text);
        } else if (element == "TotalFileCount") {
            page.totalFileCount = decimal(text);
        } else if (!currentObject || text.empty()) {
            return;
        } else if (element == "id") {
            currentObject->id += text;
        } else if (element == "fullpath") {
            currentObject->fullpath += text;
        } else if (element == "generationId") {
            currentObject->generationId = decimal(text);
        } else if (element == "versionId") {
            currentVersion.versionId += text;
        } else if (element == "size") {
            currentVersion.size = decimal(text);
        } else if (element == "patchSize") {
            currentVersion.patchSize = decimal(text);
        } else if (element == "monotonicOrdinal") {
            currentVersion.monotonicOrdinal = decimal(text);
        } else if (element == "stime") {
            currentVersion.stime = date(text);
        } else if (element == "mtime") {
            currentVersion.mtime = date(text);
        } else if (element == "ctime") {
            currentVersion.ctime = date(text);
        } else if (element == "objectId") {
            // objectId and objectCredential become metadata under fixed keys, overwriting any
            // earlier entry.
            currentVersion.metadata["corvath.objectid"] = text;
        } else if (element == "objectCredential") {
            currentVersion.metadata["corvath.objectCredential"] = text;
        }
    }

    void endElement(const std::string& name) {
        element.clear();
        text.clear();
        if (!currentObject)
            return;
        if (name == "NamedObject") {
            page.lastName = currentObject->fullpath;
            callback(*currentObject);
        } else if (name == "Version") {
            currentObject->insertVersion(currentVersion);
        }
    }

    const NamedObjectCallback& callback;
    NestingCheck nesting;
    // The object being filled; it stays after its end tag until the next one starts.
    std::unique_ptr<NamedObject> currentObject;
    NamedObject::Version currentVersion;
    std::string element;
    std::string attribute;
    std::string text;
    std::string metadataName;
    std::string metadataValue;
};

class BackupSetsParserEventHandler : public Quarnel::XMLParserEventHandler {
public:
    explicit BackupSetsParserEventHandler(const BackupSetCallback& callback) : callback(callback) {}

    void onStartTag(const std::string& name) override {
        nesting.open(name);
        if (name != "BackupSet")
            return;
        inside = true;
        current = BackupSet();
    }
    void onAttributeName(const std::string& name) override { attribute = name; }
    void onAttributeValue(const std::string& value) override {
        // Any id attribute while inside, on the BackupSet or on a child, is read as its id; a
        // non-digit value throws bad_lexical_cast.
        if (inside && attribute == "id")
            current.id = decimal(value);
    }
    // The text of child elements joins the name too.
    void onInnerText(const std::string& text) override {
        if (inside)
            current.name += text;
    }
    void onReference(const std::string& reference) override {
        std::string decoded = decodeEntity(reference);
        if (inside)
            current.name += decoded;
    }
    void onEmptyTag() override { nesting.closeEmpty(); }
    void onEndTag(const std::string& name) override {
        nesting.close(name);
        if (name != "BackupSet" || !inside)
            return;
        inside = false;
        callback(current);
    }

private:
    const BackupSetCallback& callback;
    NestingCheck nesting;
    bool inside = false;
    std::string attribute;
    BackupSet current;
};

void parse(Quarnel::Stream& stream, Quarnel::XMLParserEventHandler& handler) {
    Quarnel::XMLParser parser(handler);
    parser.run(stream);
    if (parser.error())
        invalidXml();
}

}  // namespace

// Five named references map directly; anything else must be numeric. For "&#xE9;" the name is
// "#xE9", the digits E and 9 give 14*16+9 = 233, and the result is the two bytes 0xC3 0xA9.
std::string decodeEntity(const std::string& reference) {
    if (reference.size() < 3 || reference.front() != '&' || reference.back() != ';')
        invalidXml();
    const std::string name = reference.substr(1, reference.size() - 2);
    if (name == "lt")
        return "<";
    if (name == "gt")
        return ">";
    if (name == "amp")
        return "&";
    if (name == "apos")
        return "'";
    if (name == "quot")
        return "\"";
    if (name[0] != '#')
        invalidXml();
    // Only a lowercase x marks hex; in "&#XE9;" the X fails as a non-digit.
    const bool hex = name.size() > 1 && name[1] == 'x';
    const size_t first = hex ? 2 : 1;
    if (first >= name.size() || name.size() - first > 8)
        invalidXml();
    uint32_t c = 0;
    for (size_t i = first; i < name.size(); ++i) {
        const char d = name[i];
        int digit;
        if (d >= '0' && d <= '9')
            digit = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            digit = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            digit = d - 'A' + 10;
        else
            invalidXml();
        c = c * (hex ? 16 : 10) + digit;
        // Stops as soon as the value passes the Unicode maximum: "&#1114112;" (0x110000) is
        // refused at its last digit, and c stays far within 32 bits.
        if (c > 0x10FFFF)
            invalidXml();
    }
    if (!isXmlChar(c))
        invalidXml();
    std::string utf8;
    appendUtf8(utf8, c);
    return utf8;
}

std::string decodeEntities(const std::string& text) {
    std::string out;
    size_t at = 0;
    // Each "&" starts a reference running to the next ";", and the text between references is
    // copied as it stands: "a&amp;b" gives "a&b".
    for (size_t amp; (amp = text.find('&', at)) != std::string::npos;) {
        const size_t end = text.find(';', amp);
        if (end == std::string::npos)
            invalidXml();
        out.append(text, at, amp - at);
        out += decodeEntity(text.substr(amp, end + 1 - amp));
        at = end + 1;
    }
    out.append(text, at);
    return out;
}

// Appending a NUL byte gives the least string after lastName: "a/b" yields "a/b\0", which still
// sorts before "a/b/c".
std::string listingCursorAfter(const std::string& lastName) { return lastName + '\0'; }

ListingPage readListingPage(Quarnel::Stream& stream, const NamedObjectCallback& callback) {
    ListParserEventHandler handler(callback);
    parse(stream, handler);
    return handler.page;
}

void readBackupSets(Quarnel::Stream& stream, const BackupSetCallback& callback) {
    BackupSetsParserEventHandler handler(callback);
    parse(stream, handler);
}

}  // namespace Corvath
