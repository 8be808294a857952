/*
 * Matches a whole name against * and ? case-insensitively, by case folding, without recursion.
 */
#include "core/wildcard.h"

namespace lq {

bool wildcardMatch(QStringView pattern, QStringView name)
{
    // Iterative: remember the last "*" and retry one character later.
    qsizetype p = 0, n = 0, starP = -1, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size()
                   && (pattern[p] == u'?' || pattern[p].toCaseFolded() == name[n].toCaseFolded())) {
            ++p;
            ++n;
        } else if (starP >= 0) {
            // On a mismatch after a star, the star takes one more name character and matching
            // resumes just after it.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace lq
