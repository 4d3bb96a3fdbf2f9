// Whether the file of a stored record is still the file that was imported.
//
// A record keeps what the import learnt of its file (its size, its streams,
// its length); every plan of a delivery is made on it. A file replaced since
// (a re-recorded take of the same name, a file cut short or written anew)
// would be cut by the old plan into pieces that are not what was asked, so a
// delivery from a stored record checks the file first and refuses a changed one.
#pragma once

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// Nothing when the record's file is the one imported: a regular file of the
// record's size whose container facts hash to the record's `infoSum`
// (common::CurrentInfoSum: the prober runs only when the size matches, at most
// once for a file in a given state, and not at all for the file an import has
// just probed). A missing file gives InputNotFoundError (what ffmpeg would
// report), any other kind of file "source is not a regular file: <path>", and a
// changed one "<path> has changed since it was imported (...); import it again".
// A record without a size or a sum (made by hand, not by an import) is judged
// by what it has.
common::Status CheckSourceUnchanged(const common::Media& media);

}  // namespace vellmark::media
