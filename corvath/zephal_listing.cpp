// The storage client's listings: named objects page by page, backup sets, and the named objects of one
// backup set, each read as XML while it arrives.

#include <boost/algorithm/string/predicate.hpp>
#include <stdexcept>

#include "corvath/zephal_client.h"
#include "quarnel/exception.h"
#include "quarnel/http/http_stream.h"
#include "quarnel/streams/zlib.h"

namespace Corvath {

namespace {

using Quarnel::URI;

// True becomes "1" and false "0".
void add(URI::QueryString& query, const char* name, bool value) { query.emplace(name, value ? "1" : "0"); }

// All ones is the unset mark, so ~0ull is never sent and any other value, 0 included, is; e.g.
// Limit 500 sends Limit=500.
void addIfSet(URI::QueryString& query, const char* name, uint64_t value) {
    if (value != ~0ull)
        query.emplace(name, std::to_string(value));
}

void addIfSet(URI::QueryString& query, const char* name, const std::string& value) {
    if (!value.empty())
        query.emplace(name, value);
}

// The cursor takes the place of options.beginName so each page starts where the last one ended;
// singlePage and metadataNames have no parameter.
URI::QueryString listQuery(const ZephalClient::ListOptions& options, const std::string& cursor) {
    URI::QueryString query;
    addIfSet(query, "Prefix", options.prefix);
    add(query, "Recurse", options.recurse);
    addIfSet(query, "BeginName", cursor);
    addIfSet(query, "Limit", options.limit);
    add(query, "IncludeVersions", options.includeVersions);
    addIfSet(query, "VersionLimit", options.versionLimit);
    addIfSet(query, "LowerMonotonicLimit", options.lowerMonotonicLimit);
    addIfSet(query, "LowerGenerationID", options.lowerGenerationId);
    add(query, "ReverseVersionOrder", options.reverseVersionOrder);
    add(query, "IncludeDirectories", options.includeDirectories);
    add(query, "ExcludeDeletedFiles", options.excludeDeletedFiles);
    add(query, "ExcludeDeleteVersions", options.excludeDeleteVersions);
    add(query, "ExcludeHiddenPatches", options.excludeHiddenPatches);
    add(query, "IncludeObjectId", options.includeObjectId);
    add(query, "IncludeMetadata", options.includeMetadata);
    addIfSet(query, "FilterValidFiles", options.filterValidFiles);
    addIfSet(query, "ModifiedSince", options.modifiedSince);
    addIfSet(query, "ModifiedBefore", options.modifiedBefore);
    // Each path adds its own FullPath parameter, in the set's sorted order.
    for (const std::string& path : options.fullPaths)
        query.emplace("FullPath", path);
    return query;
}

URI::QueryString backupSetQuery(const ZephalClient::BackupSetOptions& options) {
    URI::QueryString query;
    addIfSet(query, "Limit", options.limit);
    addIfSet(query, "VersionLimit", options.versionLimit);
    add(query, "IncludeVersions", options.includeVersions);
    add(query, "ReverseVersionOrder", options.reverseVersionOrder);
    addIfSet(query, "ModifiedBefore", options.modifiedBefore);
    return query;
}

// Listings ask for "deflate"; a reply that uses it is inflated here, so that the XML reader sees text.
Quarnel::Stream::ptr body(const std::shared_ptr<Quarnel::HTTPStream>& stream) {
    // start is called first so the reply's content codings can be checked before any body is read.
    stream->start();
    for (const std::string& coding : stream->response().entity.contentEncoding) {
        // ZLIB mode expects the zlib wrapper that HTTP deflate uses; any other coding, or none,
        // passes the stream through unchanged.
        if (boost::iequals(coding, "deflate"))
            return std::make_shared<Quarnel::ZlibStream>(stream, Quarnel::ZlibStream::ZLIB);
    }
    return stream;
}

}  // namespace

std::shared_ptr<Quarnel::HTTPStream> ZephalClient::newStream(const Quarnel::HTTP::Request& request,
                                                             bool retryReads) {
    // Without retryReads the stream gets an empty callback, so only list pages get retried reads;
    // the counter is shared either way.
    auto stream = std::make_shared<Quarnel::HTTPStream>(request, m_requestBroker,
                                                        retryReads ? m_retryCallback : RetryCallback());
    stream->sharedRetryCount = &m_retryCount;
    return stream;
}

boost::posix_time::ptime ZephalClient::list(const ListOptions& options, const NamedObjectCallback& callback,
                                            uint64_t containerId, uint64_t* nextMonotonicOrdinal,
                                            uint64_t* totalQuotaUsed, uint64_t* totalFileCount) {
    // Each page is a fresh request; only the cursor changes between them.
    std::string cursor = options.beginName;
    boost::posix_time::ptime date(boost::posix_time::not_a_date_time);
    const uint64_t container = containerId == ~0ull ? m_containerId : containerId;
    while (true) {
        Quarnel::HTTP::Request request = newRequest("GET");
        request.requestLine.uri.path.append("namedObjects");
        request.requestLine.uri.path.append(std::to_string(container));
        request.requestLine.uri.query(listQuery(options, cursor));
        // Asking for deflate lets body inflate the reply whenever the service compresses it.
        request.request.acceptEncoding.push_back({"deflate"});

        std::shared_ptr<Quarnel::HTTPStream> stream = newStream(request, true);
        // The callback runs for every object of this page before the paging values below are
        // looked at.
        const ListingPage page = readListingPage(*body(stream), callback);
        // The date is kept from the first page that has one; later pages never replace it.
        if (date.is_not_a_date_time())
            date = stream->response().general.date;
        if (nextMonotonicOrdinal)
            *nextMonotonicOrdinal = page.nextMonotonicOrdinal;
        if (totalQuotaUsed)
            *totalQuotaUsed = page.totalQuotaUsed;
        if (totalFileCount)
            *totalFileCount = page.totalFileCount;
        if (!page.isTruncated || options.singlePage)
            return date;
        // A truncated page without any name gives nothing to continue from and is taken as a reply
        // cut short.
        if (page.lastName.empty())
            QUARNEL_THROW(Quarnel::UnexpectedEofException());
        // The service's nextBeginName wins; otherwise listingCursorAfter derives the cursor from
        // the last name.
        std::string next = page.nextBeginName.empty() ? listingCursorAfter(page.lastName) : page.nextBeginName;
        // A service that sends the same page again would keep the listing going for ever.
        if (next <= cursor)
            QUARNEL_THROW(std::invalid_argument("Listing does not advance"));
        // next passed the plain string-order check above, e.g. "b" to "c"; "b" again, or "a",
        // would have thrown.
        cursor = std::move(next);
    }
}

void ZephalClient::list(std::shared_ptr<Quarnel::Stream> stream, const NamedObjectCallback& callback,
                        const std::set<std::string>& /*metadataNames*/) {
    // Parses exactly one page from a stream the caller supplies; metadataNames has no effect.
    readListingPage(*stream, callback);
}

// One request, no paging and no retried reads; the third argument is ignored.
void ZephalClient::listBackupSets(const BackupSetOptions& options, const BackupSetCallback& callback, uint64_t) {
    Quarnel::HTTP::Request request = newRequest("GET");
    request.requestLine.uri.path.append("backupSets");
    request.requestLine.uri.path.append(std::to_string(m_containerId));
    request.requestLine.uri.query(backupSetQuery(options));
    request.request.acceptEncoding.push_back({"deflate"});
    readBackupSets(*body(newStream(request, false)), callback);
}

// The backup set's id follows the container in the path; objects come back through the same page
// reader as list, but a truncated page is not followed.
void ZephalClient::listBackupSet(uint64_t backupSetId, const BackupSetOptions& options,
                                 const NamedObjectCallback& callback) {
    Quarnel::HTTP::Request request = newRequest("GET");
    request.requestLine.uri.path.append("backupSets");
    request.requestLine.uri.path.append(std::to_string(m_containerId));
    request.requestLine.uri.path.append(std::to_string(backupSetId));
    request.requestLine.uri.query(backupSetQuery(options));
    request.request.acceptEncoding.push_back({"deflate"});
    readListingPage(*body(newStream(request, false)), callback);
}

}  // namespace Corvath
