// The URI grammars of RFC 3986, with one narrowing: a port above 65535 is refused.

#include "quarnel/uri_parser.h"

// The generated machine falls from one state's code into the next on purpose.
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"

namespace Quarnel {

%%{
machine uri_common;
alphtype unsigned char;

hexdig = [0-9A-Fa-f];
unreserved = alpha | digit | [\-._~];
pct_encoded = '%' hexdig hexdig;
sub_delims = [!$&'()*+,;=];
pchar = unreserved | pct_encoded | sub_delims | [:@];

scheme = alpha ( alpha | digit | [+\-.] )*;

dec_octet = digit | [1-9] digit | '1' digit{2} | '2' [0-4] digit | '25' [0-5];
ipv4 = dec_octet '.' dec_octet '.' dec_octet '.' dec_octet;
h16 = hexdig{1,4};
ls32 = h16 ':' h16 | ipv4;
ipv6 = ( h16 ':' ){6} ls32
     | '::' ( h16 ':' ){5} ls32
     | h16? '::' ( h16 ':' ){4} ls32
     | ( ( h16 ':' ){0,1} h16 )? '::' ( h16 ':' ){3} ls32
     | ( ( h16 ':' ){0,2} h16 )? '::' ( h16 ':' ){2} ls32
     | ( ( h16 ':' ){0,3} h16 )? '::' h16 ':' ls32
     | ( ( h16 ':' ){0,4} h16 )? '::' ls32
     | ( ( h16 ':' ){0,5} h16 )? '::' h16
     | ( ( h16 ':' ){0,6} h16 )? '::';
ipvfuture = 'v' hexdig+ '.' ( unreserved | sub_delims | ':' )+;
ip_literal = '[' ( ipv6 | ipvfuture ) ']';
reg_name = ( unreserved | pct_encoded | sub_delims )*;
host = ip_literal | reg_name;
# Decimal digits up to 65535, leading zeros allowed; no digits at all stands for no port.
port = '0'* ( digit{0,4} | [1-5] digit{4} | '6' [0-4] digit{3} | '65' [0-4] digit{2} | '655' [0-2] digit
                | '6553' [0-5] );
userinfo = ( unreserved | pct_encoded | sub_delims | ':' )*;
authority = ( userinfo '@' )? host ( ':' port )?;

segment = pchar*;
segment_nz = pchar+;
segment_nz_nc = ( unreserved | pct_encoded | sub_delims | '@' )+;
query = ( pchar | [/?] )*;
}%%

%%{
machine uri;
include uri_common;

action scheme_start { schemeStart = reinterpret_cast<const char*>(p); }
action scheme {
    uri.scheme_.assign(schemeStart, reinterpret_cast<const char*>(p));
    uri.schemeDefined = true;
}
action authority_start { authorityStart = reinterpret_cast<const char*>(p) + 1; }
action authority {
    assignAuthority(uri.authority, std::string_view(authorityStart, reinterpret_cast<const char*>(p) - authorityStart));
}
action path_start { pathStart = reinterpret_cast<const char*>(p); }
action path {
    assignPath(uri.path, std::string_view(pathStart, reinterpret_cast<const char*>(p) - pathStart));
}
action query_start { queryStart = reinterpret_cast<const char*>(p) + 1; uri.queryDefined = true; }
action query { uri.query_.assign(queryStart, reinterpret_cast<const char*>(p)); }
action fragment_start { fragmentStart = reinterpret_cast<const char*>(p) + 1; uri.fragmentDefined = true; }
action fragment {
    uri.fragmentText_.assign(fragmentStart, reinterpret_cast<const char*>(p));
    uri.fragment_ = URI::unescape(uri.fragmentText_);
}

# Every path form here is non-empty; an empty path leaves the URI's segments alone.
path_abempty = ( '/' segment )+ >path_start %path;
path_absolute = ( '/' ( segment_nz ( '/' segment )* )? ) >path_start %path;
path_noscheme = ( segment_nz_nc ( '/' segment )* ) >path_start %path;
path_rootless = ( segment_nz ( '/' segment )* ) >path_start %path;
# The authority may be empty: "//" alone defines an empty host.
net_path = '//' @authority_start authority %authority path_abempty?;

query_part = ( '?' >query_start query ) %query;
fragment_part = ( '#' >fragment_start query ) %fragment;

absolute = scheme >scheme_start %scheme ':' ( net_path | path_absolute | path_rootless )?;
relative = net_path | path_absolute | path_noscheme;

main := ( absolute | relative )? query_part? fragment_part?;
}%%

%% write data;

void URIParser::init()
{
    RagelParser::init();
    %% write init;
}

bool URIParser::final() const
{
    return cs >= uri_first_final;
}

void URIParser::exec()
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this->p);
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(this->pe);
    const unsigned char* eof = reinterpret_cast<const unsigned char*>(this->eof);
    %% write exec;
    this->p = reinterpret_cast<const char*>(p);
}

%%{
machine uri_authority;
include uri_common;
main := authority;
}%%

%% write data;

void URIAuthorityParser::init()
{
    RagelParser::init();
    %% write init;
}

bool URIAuthorityParser::final() const
{
    return cs >= uri_authority_first_final;
}

void URIAuthorityParser::exec()
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this->p);
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(this->pe);
    %% write exec;
    this->p = reinterpret_cast<const char*>(p);
}

%%{
machine uri_path;
include uri_common;
main := ( pchar | '/' )*;
}%%

%% write data;

void URIPathParser::init()
{
    RagelParser::init();
    %% write init;
}

bool URIPathParser::final() const
{
    return cs >= uri_path_first_final;
}

void URIPathParser::exec()
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this->p);
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(this->pe);
    %% write exec;
    this->p = reinterpret_cast<const char*>(p);
}

}  // namespace Quarnel
