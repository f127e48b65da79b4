// The XML grammar. Each non-empty element's content is a sub-machine called on the state stack at the
// start tag's ">" and left at the end tag's ">", so nesting depth is bounded by memory only.

#include "quarnel/xml.h"

// The generated machine falls from one state's code into the next on purpose.
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"

namespace Quarnel {

%%{
machine xml;
alphtype unsigned char;

prepush { prepush(); }
postpop { postpop(); }

action token { tokenBegin = reinterpret_cast<const char*>(p); }
action token_after { tokenBegin = reinterpret_cast<const char*>(p + 1); }
action start_tag { handler.onStartTag(token(p)); tokenBegin = nullptr; }
action end_tag { handler.onEndTag(token(p)); tokenBegin = nullptr; }
action empty_tag { handler.onEmptyTag(); }
action attribute_name { handler.onAttributeName(token(p)); tokenBegin = nullptr; }
action attribute_value {
    if (reinterpret_cast<const char*>(p) != tokenBegin)
        handler.onAttributeValue(token(p));
    tokenBegin = nullptr;
}
action text {
    if (tokenBegin) {
        handler.onInnerText(token(p));
        tokenBegin = nullptr;
    }
}
action reference { handler.onReference(token(p + 1)); tokenBegin = nullptr; }
action call_content { fcall content; }
action return { fret; }

ws = [\t\n\r ];
name_start = [:A-Z_a-z] | 0xc0..0xd6 | 0xd8..0xf6 | 0xf8..0xff;
name_char = name_start | [\-.0-9] | 0xb7;
name = name_start name_char*;
content_byte = [\t\n\r] | 0x20..0xff;

comment = '<!--' ( ( content_byte - '-' ) | '-' ( content_byte - '-' ) )* '-->';
pi_target = name - ( [xX] [mM] [lL] );
pi = '<?' pi_target ( ws content_byte* )? :>> '?>';
cdata = '<![CDATA[' content_byte* :>> ']]>';
misc = ws | comment | pi;

eq = ws* '=' ws*;
version_number = '1.' [0-9]+;
encoding_name = [A-Za-z] [A-Za-z0-9._\-]*;
yes_no = 'yes' | 'no';
xml_declaration = '<?xml'
    ws+ 'version' eq ( '"' version_number '"' | "'" version_number "'" )
    ( ws+ 'encoding' eq ( '"' encoding_name '"' | "'" encoding_name "'" ) )?
    ( ws+ 'standalone' eq ( '"' yes_no '"' | "'" yes_no "'" ) )?
    ws* '?>';

system_literal = '"' [^"]* '"' | "'" [^']* "'";
pubid_char = 0x0a | 0x0d | 0x20 | 0x21 | 0x23..0x25 | 0x27..0x3b | 0x3d | 0x3f..0x5a | 0x5f | 0x61..0x7a;
pubid_literal = '"' pubid_char* '"' | "'" ( pubid_char - "'" )* "'";
external_id = 'SYSTEM' ws+ system_literal | 'PUBLIC' ws+ pubid_literal ws+ system_literal;
doctype = '<!DOCTYPE' ws+ name ( ws+ external_id )? ( ws* '[]' )? ws* '>';

attribute_value = '"' @token_after [^"<]* '"' @attribute_value
                | "'" @token_after [^'<]* "'" @attribute_value;
attribute = name >token %attribute_name eq attribute_value;
start_tag = '<' name >token %start_tag ( ws+ attribute )* ws* ( '>' @call_content | '/>' @empty_tag );
end_tag = '</' name >token %end_tag ws* '>' @return;

reference = '&' >token ( name | '#' [0-9]+ | '#x' [0-9A-Fa-f]+ ) ';' @reference;
# A run of text is never followed directly by another; it is reported at the markup or reference that ends
# it, so that input ending inside it reports nothing.
text = ( ( any - [<&] )+ - ( any* ']]>' any* ) ) >token;
markup = ( start_tag | end_tag | comment | pi | cdata | reference ) >text;

content := text? ( markup text? )*;

main := xml_declaration? misc* ( doctype misc* )? start_tag misc*;
}%%

%% write data;

void XMLParser::init()
{
    RagelParserWithStack::init();
    %% write init;
}

bool XMLParser::final() const
{
    // The content machine accepts at its start, so a state of it is never the end of the document.
    return top == 0 && cs >= xml_first_final;
}

const std::string& XMLParser::token(const unsigned char* end)
{
    scratch.assign(tokenBegin, reinterpret_cast<const char*>(end));
    return scratch;
}

void XMLParser::exec()
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this->p);
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(this->pe);
    %% write exec;
    this->p = reinterpret_cast<const char*>(p);
}

}  // namespace Quarnel
