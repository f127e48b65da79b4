#pragma once
// The three URI grammars: a whole URI reference, an authority alone, a path alone. Each runs over one
// whole string; after the run, error() or !final() means the text was refused.

#include <string>
#include <string_view>
#include <vector>

#include "quarnel/ragel.h"
#include "quarnel/uri.h"

namespace Quarnel {

// Fills the authority from the text of an accepted authority: the host always, the userinfo and the port
// only when the text has them.
void assignAuthority(URI::Authority& authority, std::string_view text);
// Fills the path from an accepted path text: split at every "/", each segment unescaped (and its text kept).
void assignPath(URI::Path& path, std::string_view text);

// Stores each component as soon as the grammar has completed it.
class URIParser : public RagelParser {
public:
    explicit URIParser(URI& uri) : uri(uri) {}
    void init() override;
    bool final() const override;
    bool error() const override { return cs == 0; }

protected:
    void exec() override;

private:
    URI& uri;
    // Where each component began; a scheme and a path may begin at the same byte.
    const char* schemeStart = nullptr;
    const char* authorityStart = nullptr;
    const char* pathStart = nullptr;
    const char* queryStart = nullptr;
    const char* fragmentStart = nullptr;
};

class URIAuthorityParser : public RagelParser {
public:
    void init() override;
    bool final() const override;
    bool error() const override { return cs == 0; }

protected:
    void exec() override;
};

class URIPathParser : public RagelParser {
public:
    void init() override;
    bool final() const override;
    bool error() const override { return cs == 0; }

protected:
    void exec() override;
};

}  // namespace Quarnel
