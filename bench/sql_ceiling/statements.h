// The statements of one report request, worded as the service words them
// (src/reports/case_sql.cpp and case_report_repository.cpp) for a given
// filter and statement plan, with their bound values. Built once by main()
// and read, never written, by every load thread afterwards.
#ifndef SQL_CEILING_STATEMENTS_H
#define SQL_CEILING_STATEMENTS_H

#include <stdbool.h>
#include <stddef.h>

// A where part binds at most 10 values; a page that carries its count binds
// them twice, plus its limit and offset.
enum { kMaxParams = 22, kMaxStatements = 3 };

// The filter of one request, as the service has it after its own
// normalisation (page and limit in range, texts trimmed; empty means unset).
typedef struct {
  bool summary;  // the summary route; otherwise the list
  long long partner;
  const char* keyword;
  const char* status;
  const char* service_code;
  const char* date_from;
  const char* date_to;
  long long page;
  long long limit;
} Filter;

// How the service words its statements for the table as it is (what its
// schema watch and its memory of big counts decide).
typedef struct {
  bool indexed;       // reported_at is a plain DATETIME: the index-friendly forms
  const char* hint;   // " FORCE INDEX (`a`, `b`)" or "" (indexed form only)
  bool ids_first;     // case_id is unique: deep pages pick their ids first
  bool count_apart;   // the service last saw this count at 3,000 or more
} Plan;

typedef struct {
  bool is_int;
  long long int_value;
  const char* text;  // owned by the Statement's arena
  unsigned long text_length;
} Param;

typedef struct {
  char* sql;
  Param params[kMaxParams];
  int param_count;
} Statement;

// The statements in the order the service runs them, and the count that a
// list runs after its page when the page carried its total but came back
// empty past its first page.
typedef struct {
  Statement statements[kMaxStatements];
  int count;
  Statement fallback_count;
  bool has_fallback;
  char* arena[8];  // the texts the params point into
  int arena_used;
} Request;

// Fills `out`; false with a message on stderr when the filter cannot be
// worded (too many values for the fixed arrays, out of memory).
bool BuildRequest(const Filter* f, const Plan* p, Request* out);
void FreeRequest(Request* r);
// Prints every statement with its values, for a reader to compare.
void PrintRequest(const Request* r);

#endif  // SQL_CEILING_STATEMENTS_H
