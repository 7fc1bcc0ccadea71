// People who recur across the photos of a scan: faces are clustered by their
// recognition embeddings, and every person seen in two photos or more gets a number.
#pragma once

#include <vector>

#include "library/photo.h"

namespace faces {

// Rewrites `people` of every photo: one entry per face box, the person's number
// (0 for the person seen in the most photos, then 1, ...) or -1 for a face of nobody
// seen in another photo. Faces without an embedding stay -1. Pure; never fails.
void cluster_people(std::vector<photo::Photo>& photos);

}  // namespace faces
