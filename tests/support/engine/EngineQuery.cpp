/*
 * Parses a small subset of the engine's query syntax into clauses joined by AND, matches documents
 * against them, and parses and applies sort orders. ParseEngineQuery reads each clause with
 * ReadClause, which accepts field:value, field:(a OR b), field:[low TO high] and field:*, and uses
 * ReadValue to enforce the escaping rules for terms. MatchesEngineQuery needs every clause to
 * match. CompareEngineValues serves both range matching and sorting: numbers compare by value,
 * whole numbers of only digits by length then digits, and anything else byte by byte.
 */
#include "tests/support/engine/EngineQuery.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace idxtest {

namespace {

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool ParseNumber(const std::string &strText, double &dValue) {
    // A leading blank is refused because strtod would skip it and still read " 5" as a number; the
    // whole text must be used, so "5x" and "5 " are not numbers.
    if (strText.empty() || IsSpace(strText[0]))
        return false;
    char *pEnd = nullptr;
    dValue = std::strtod(strText.c_str(), &pEnd);
    return *pEnd == '\0';
}

// Characters of the query syntax that a bare term may not carry unescaped: each would end the
// term or give it another meaning (a wildcard, a fuzzy or boosted term, a regular expression, a
// field name, ...). "+", "-", "&" and "|" may stand inside a term, not at its start, where they
// are operators.
const char kTermSyntax[] = "!(){}[]^\"~*?:\\/";
const char kTermStartSyntax[] = "+-&|";

// The parser's operator words: a bare term that is one of them alone is read as the operator, and
// the query cannot be parsed ("data_source:OR"). With a letter escaped ("\OR") or inside a longer
// term ("ORx", "a\ OR") it is a word like any other.
bool IsOperatorWord(const std::string &strToken) {
    return strToken == "OR" || strToken == "AND" || strToken == "NOT";
}

// Reads a quoted value or a bare token ending at a blank or at one of szStop; a backslash takes
// the next character literally. A bare token holding query syntax unescaped is refused, as the
// engine would take it for more than one term or for something other than a term; so is a
// backslash with nothing after it.
bool ReadValue(const std::string &s, size_t &i, const char *szStop, std::string &strValue,
               std::string &strError) {
    strValue.clear();
    // Inside quotes, every character is taken as it stands except that a backslash escapes the
    // next one; no syntax check applies, so "a:b" quoted yields a:b.
    if (i < s.size() && s[i] == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size())
                ++i;
            strValue += s[i];
        }
        // Reaching the end with no closing quote fails; on success i moves past the closing quote.
        if (i >= s.size()) {
            strError = "Unterminated quoted value in query: " + s;
            return false;
        }
        ++i;
        return true;
    }
    const size_t nStart = i;
    // The token ends at a blank or at a character of szStop: ReadClause passes ")" inside a value
    // list and "" elsewhere.
    for (; i < s.size() && !IsSpace(s[i]) && std::string(szStop).find(s[i]) == std::string::npos;
         ++i) {
        if (s[i] == '\\') {
            // The escaped character is appended below with no syntax check, so a backslash
            // followed by a colon reads as a plain colon.
            if (++i == s.size()) {
                strError = "Cannot parse '" + s + "': a backslash ends the query";
                return false;
            }
        } else if (std::string(kTermSyntax).find(s[i]) != std::string::npos ||
                   (i == nStart && std::string(kTermStartSyntax).find(s[i]) != std::string::npos)) {
            // A lone "*" is the any-value term (field:*).
            if (!(s[i] == '*' && i == nStart &&
                  (i + 1 == s.size() || IsSpace(s[i + 1]) ||
                   std::string(szStop).find(s[i + 1]) != std::string::npos))) {
                // Only a "*" that is the whole token, followed by the end, a blank or a stop
                // character, is let through: "x:*" passes, while "x:a*" and "x:*a" fail.
                strError = "Cannot parse '" + s + "': unescaped '" + s[i] + "' in a term";
                return false;
            }
        }
        strValue += s[i];
    }
    // An empty token arises when a stop character or the end comes first, as in "f:()" or a query
    // ending in "f:".
    if (strValue.empty()) {
        strError = "Missing value in query: " + s;
        return false;
    }
    // The raw text is tested rather than strValue, so an escaped "\OR", whose value is also OR,
    // still passes.
    if (IsOperatorWord(s.substr(nStart, i - nStart))) {
        strError =
            "Cannot parse '" + s + "': the operator " + strValue + " where a term is expected";
        return false;
    }
    return true;
}

bool ReadWord(const std::string &s, size_t i, const char *szWord) {
    size_t n = std::char_traits<char>::length(szWord);
    // The word must be followed by at least one blank: "AND" at the very end of the text, or
    // "ANDx", is not taken as the operator.
    return s.compare(i, n, szWord) == 0 && i + n < s.size() && IsSpace(s[i + n]);
}

void SkipSpaces(const std::string &s, size_t &i) {
    while (i < s.size() && IsSpace(s[i]))
        ++i;
}

bool ReadClause(const std::string &s, size_t &i, EngineQueryClause &clause, std::string &strError) {
    size_t nStart = i;
    // The field name runs up to the first colon or blank; a blank before the colon, or an empty
    // name, fails.
    while (i < s.size() && s[i] != ':' && !IsSpace(s[i]))
        ++i;
    if (i >= s.size() || s[i] != ':' || i == nStart) {
        strError = "Expected field:value in query: " + s;
        return false;
    }
    clause.strField = s.substr(nStart, i - nStart);
    ++i;
    if (i < s.size() && s[i] == '(') {
        clause.eKind = EngineQueryClause::Values;
        // Each round reads one value, then needs either ")" or OR followed by a blank: "f:(a OR
        // b)" gives the values a and b, while "f:(a b)" fails.
        for (++i;;) {
            SkipSpaces(s, i);
            std::string strValue;
            if (!ReadValue(s, i, ")", strValue, strError))
                return false;
            clause.vecValues.push_back(strValue);
            SkipSpaces(s, i);
            if (i < s.size() && s[i] == ')')
                break;
            if (!ReadWord(s, i, "OR")) {
                strError = "Expected OR or ) in query: " + s;
                return false;
            }
            i += 2;
        }
        // Steps past the closing parenthesis that ended the loop.
        ++i;
    } else if (i < s.size() && s[i] == '[') {
        // The range is cut at the first "]" and the first " TO " after i, so the bounds are plain
        // trimmed text with no escaping: "f:[1 TO 5]" gives low 1 and high 5.
        size_t nEnd = s.find(']', i);
        size_t nTo = s.find(" TO ", i);
        if (nEnd == std::string::npos || nTo == std::string::npos || nTo > nEnd) {
            strError = "Malformed range in query: " + s;
            return false;
        }
        clause.eKind = EngineQueryClause::Range;
        auto Trim = [](std::string str) {
            str.erase(0, str.find_first_not_of(" \t"));
            str.erase(str.find_last_not_of(" \t") + 1);
            return str;
        };
        clause.strLow = Trim(s.substr(i + 1, nTo - i - 1));
        // nTo + 4 skips the four characters of " TO ".
        clause.strHigh = Trim(s.substr(nTo + 4, nEnd - nTo - 4));
        // A bound of "*" is kept as text and read as an open side in ClauseMatches.
        if (clause.strLow.empty() || clause.strHigh.empty()) {
            strError = "Malformed range in query: " + s;
            return false;
        }
        i = nEnd + 1;
    } else {
        // A bare "*" alone; an escaped one is the value "*".
        const bool bAnyValue =
            i < s.size() && s[i] == '*' && (i + 1 == s.size() || IsSpace(s[i + 1]));
        std::string strValue;
        if (!ReadValue(s, i, "", strValue, strError))
            return false;
        if (bAnyValue) {
            clause.eKind =
                clause.strField == "*" ? EngineQueryClause::All : EngineQueryClause::AnyValue;
        } else {
            // A single plain value is stored as a one-element value list.
            clause.vecValues.push_back(strValue);
        }
    }
    // This is checked after every kind of clause, so "*:(a)", "*:[1 TO 2]" and "*:a" all fail.
    if (clause.strField == "*" && clause.eKind != EngineQueryClause::All) {
        strError = "Only *:* may name every field, in query: " + s;
        return false;
    }
    return true;
}

bool ClauseMatches(const EngineDocument &doc, const EngineQueryClause &clause) {
    // All matches every document, even one with no fields.
    if (clause.eKind == EngineQueryClause::All)
        return true;
    auto it = doc.mapFields.find(clause.strField);
    // A document that lacks the field, or holds it with no values, fails every other kind of
    // clause, AnyValue included.
    if (it == doc.mapFields.end() || it->second.empty())
        return false;
    // A field with several values matches when any one of them does.
    return std::any_of(it->second.begin(), it->second.end(), [&](const std::string &strValue) {
        switch (clause.eKind) {
        case EngineQueryClause::AnyValue:
            return true;
        case EngineQueryClause::Values:
            return std::find(clause.vecValues.begin(), clause.vecValues.end(), strValue) !=
                   clause.vecValues.end();
        case EngineQueryClause::Range:
            // Both bounds are inclusive and "*" leaves a side open. The value 10 lies in [2 TO 10]
            // because the comparison is numeric, not textual, where "10" would sort before "2".
            return (clause.strLow == "*" || CompareEngineValues(strValue, clause.strLow) >= 0) &&
                   (clause.strHigh == "*" || CompareEngineValues(strValue, clause.strHigh) <= 0);
        case EngineQueryClause::All:
            break;
        }
        return true;
    });
}

} // namespace

bool ParseEngineQuery(const std::string &strText, EngineQuery &query, std::string &strError) {
    // On failure, query keeps the clauses read so far plus the one that was being filled.
    query.clear();
    size_t i = 0;
    SkipSpaces(strText, i);
    if (i == strText.size()) {
        strError = "Empty query";
        return false;
    }
    for (;;) {
        query.emplace_back();
        if (!ReadClause(strText, i, query.back(), strError))
            return false;
        SkipSpaces(strText, i);
        if (i == strText.size())
            return true;
        // Only AND joins clauses at the top level; an OR outside parentheses, or a second bare
        // term, fails with the offset where it stands.
        if (!ReadWord(strText, i, "AND")) {
            strError = "Unsupported query syntax at offset " + std::to_string(i) + ": " + strText;
            return false;
        }
        i += 3;
        SkipSpaces(strText, i);
    }
}

bool MatchesEngineQuery(const EngineDocument &doc, const EngineQuery &query) {
    // all_of is true for an empty list, though ParseEngineQuery never succeeds with one.
    return std::all_of(query.begin(), query.end(),
                       [&](const EngineQueryClause &clause) { return ClauseMatches(doc, clause); });
}

bool ParseEngineSort(const std::string &strText, std::vector<EngineSortKey> &vecKeys,
                     std::string &strError) {
    vecKeys.clear();
    size_t nPos = 0;
    while (nPos < strText.size()) {
        // When no comma is left, find gives npos and min turns it into the end of the text. nPos
        // then moves past that end, so a trailing comma ends the loop without an empty key, while
        // ",a asc" fails on its empty first part.
        size_t nEnd = std::min(strText.find(',', nPos), strText.size());
        std::string strPart = strText.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        size_t i = 0;
        SkipSpaces(strPart, i);
        size_t nField = i;
        while (i < strPart.size() && !IsSpace(strPart[i]))
            ++i;
        EngineSortKey key;
        key.strField = strPart.substr(nField, i - nField);
        SkipSpaces(strPart, i);
        size_t nDir = i;
        while (i < strPart.size() && !IsSpace(strPart[i]))
            ++i;
        std::string strDir = strPart.substr(nDir, i - nDir);
        SkipSpaces(strPart, i);
        // Each part must be exactly a field and then asc or desc: "ts desc" passes, while "ts" or
        // "ts desc x" fails.
        if (key.strField.empty() || (strDir != "asc" && strDir != "desc") || i != strPart.size()) {
            strError = "Can't determine a sort order from: " + strText;
            return false;
        }
        key.bDescending = strDir == "desc";
        vecKeys.push_back(key);
    }
    return true;
}

void SortEngineDocuments(std::vector<EngineDocument> &vecDocs,
                         const std::vector<EngineSortKey> &vecKeys) {
    // stable_sort keeps documents that tie on every key in their incoming order.
    std::stable_sort(
        vecDocs.begin(), vecDocs.end(), [&](const EngineDocument &a, const EngineDocument &b) {
            for (const EngineSortKey &key : vecKeys) {
                bool bHasA = !a.Values(key.strField).empty();
                bool bHasB = !b.Values(key.strField).empty();
                // A document that has the field sorts before one that lacks it, in either
                // direction.
                if (bHasA != bHasB)
                    return bHasA;
                if (!bHasA)
                    continue;
                // desc flips only the sign test, so equal values fall through to the next key.
                int n = CompareEngineValues(a.Value(key.strField), b.Value(key.strField));
                if (n != 0)
                    return key.bDescending ? n > 0 : n < 0;
            }
            return false;
        });
}

int CompareEngineValues(const std::string &strA, const std::string &strB) {
    double dA = 0, dB = 0;
    // Both texts must read as numbers; "5" against "abc" compares as text.
    if (ParseNumber(strA, dA) && ParseNumber(strB, dB)) {
        // Whole numbers beyond double precision (64-bit offsets) compare by their digits.
        bool bDigitsA = std::all_of(strA.begin(), strA.end(), ::isdigit);
        bool bDigitsB = std::all_of(strB.begin(), strB.end(), ::isdigit);
        if (bDigitsA && bDigitsB) {
            // Leading zeros are cut but one digit is always kept, so "000" becomes "0"; a longer
            // number is then the larger. 18446744073709551615 and 18446744073709551614 differ only
            // in their last digit, which doubles cannot tell apart.
            std::string a = strA.substr(std::min(strA.find_first_not_of('0'), strA.size() - 1));
            std::string b = strB.substr(std::min(strB.find_first_not_of('0'), strB.size() - 1));
            if (a.size() != b.size())
                return a.size() < b.size() ? -1 : 1;
            return a.compare(b);
        }
        // Other numbers, such as -3 or 2.5, compare as doubles.
        return dA < dB ? -1 : dA > dB ? 1 : 0;
    }
    // Compares byte by byte, so "B" sorts before "a".
    return strA.compare(strB);
}

} // namespace idxtest
