// Streams on stored object versions, and the metadata of their "X-Meta" header.

#include "corvath/zephal_client.h"
#include "quarnel/http/http_stream.h"

namespace Corvath {

namespace {

bool isTokenByte(unsigned char c) {
    static const std::string_view others = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           others.find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads the properties grammar over one whole text; see parseProperties.
class PropertiesParser {
public:
    PropertiesParser(const std::string& text, std::map<std::string, std::string>& properties)
        : text(text), properties(properties) {}

    void run() {
        while (true) {
            std::string key, value;
            if (!item(key) || at == text.size())
                return;
            skipSpace();
            if (!take('='))
                return;
            skipSpace();
            if (!item(value))
                return;
            // The pair counts once the byte after its value is white space, a comma or the end.
            if (at < text.size() && !isSpaceStart(text[at]) && text[at] != ',')
                return;
            properties[Quarnel::HTTP::unquote(key)] = Quarnel::HTTP::unquote(value);
            skipSpace();
            if (at == text.size() || !take(','))
                return;
            skipSpace();
            if (at == text.size())
                return;
        }
    }

private:
    static bool isSpaceStart(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // The length of the linear white space unit at `from`: a blank or tab, or a line break (CR LF or LF)
    // folded by a blank or tab; 0 when there is none.
    size_t spaceAt(size_t from) const {
        if (from >= text.size())
            return 0;
        const char c = text[from];
        if (c == ' ' || c == '\t')
            return 1;
        size_t lineBreak = c == '\n' ? 1 : c == '\r' && from + 1 < text.size() && text[from + 1] == '\n' ? 2 : 0;
        if (lineBreak && from + lineBreak < text.size() &&
            (text[from + lineBreak] == ' ' || text[from + lineBreak] == '\t'))
            return lineBreak + 1;
        return 0;
    }

    void skipSpace() {
        while (size_t n = spaceAt(at))
            at += n;
    }

    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }

    // A token or a quoted string, as written.
    bool item(std::string& raw) {
        const size_t start = at;
        if (take('"')) {
            while (at < text.size()) {
                const unsigned char c = text[at];
                if (c == '"') {
                    ++at;
                    raw.assign(text, start, at - start);
                    return true;
                }
                if (c == '\\') {
                    if (at + 1 >= text.size() || static_cast<unsigned char>(text[at + 1]) > 0x7F)
                        return false;
                    at += 2;
                } else if (c == '\r' || c == '\n') {
                    const size_t n = spaceAt(at);
                    if (!n)
                        return false;
                    at += n;
                } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
                    return false;
                } else {
                    ++at;
                }
            }
            return false;
        }
        while (at < text.size() && isTokenByte(text[at]))
            ++at;
        raw.assign(text, start, at - start);
        return at > start;
    }

    const std::string& text;
    std::map<std::string, std::string>& properties;
    size_t at = 0;
};

}  // namespace

std::map<std::string, std::string> parseProperties(const std::string& text) {
    std::map<std::string, std::string> properties;
    PropertiesParser(text, properties).run();
    return properties;
}

std::shared_ptr<Quarnel::HTTPStream> ZephalClient::getNamedObject(const std::string& name, int mode,
                                                                  int64_t versionId) {
    Quarnel::HTTP::AcceptList codings;
    switch (mode) {
        case 0:
            codings = {{"identity"}, {"x-nimbal"}, {"x-ciphertext"}};
            break;
        case 1:
            codings = {{"x-ciphertext"}};
            break;
        case 2:
            codings = {{"x-nimbal"}};
            break;
    }
    Quarnel::HTTP::Request request = newRequest("GET");
    Quarnel::URI& uri = request.requestLine.uri;
    uri.path = "/namedObjects";
    uri.path.append(std::to_string(m_containerId));
    // One segment whatever the name holds: its "/" and other reserved bytes are escaped.
    uri.path.append(name);
    if (versionId != -1) {
        Quarnel::URI::QueryString query;
        query.emplace("versionId", std::to_string(versionId));
        uri.query(query);
    }
    request.request.acceptEncoding = std::move(codings);
    return newStream(request, true);
}

std::map<std::string, std::string> ZephalClient::getObjectMetadata(std::shared_ptr<Quarnel::HTTPStream> stream) {
    const auto& extension = stream->response().entity.extension;
    auto meta = extension.find("X-Meta");
    return meta == extension.end() ? std::map<std::string, std::string>() : parseProperties(meta->second);
}

}  // namespace Corvath
