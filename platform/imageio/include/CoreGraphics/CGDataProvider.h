// Data providers: bytes that an image reads its pixels from, lent by their owner, who is told
// through the release callback when the last image (or reference) has let go of them.
#pragma once

#include <cstddef>

struct CGDataProvider;
using CGDataProviderRef = CGDataProvider*;

// Called once, when the provider's last reference goes, with the arguments it was made with.
using CGDataProviderReleaseDataCallback = void (*)(void* info, const void* data, size_t size);

// The bytes are not copied. Null (and the callback not called) when `data` is null or memory
// cannot be had; the caller then still owns the bytes.
CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               CGDataProviderReleaseDataCallback releaseData);
CGDataProviderRef CGDataProviderRetain(CGDataProviderRef provider);
void CGDataProviderRelease(CGDataProviderRef provider);
