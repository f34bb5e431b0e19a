// Words a request's statements. The texts are the service's to the byte:
// the ceiling is only a ceiling if the server parses and plans the same
// statements, so scripts/bench compares the two in MariaDB's general log.
#include "statements.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns a filter and a plan into SQL texts with their bound values. BuildRequest first has
// BuildWhere make one condition, which BuildSummary or BuildList then copies into each statement
// through Join, with the matching values through AddAll. Values are bound by position, so the
// order of the Add calls must follow the order of the question marks in the text. Failures travel
// up as NULL or false, and BuildRequest then frees whatever was built.
static const char kKeywordGroup[] =
    "(\n"
    "\t\t\tcase_no LIKE ?\n"
    "\t\t\tOR customer_name LIKE ?\n"
    "\t\t\tOR customer_phone LIKE ?\n"
    "\t\t\tOR vehicle_label LIKE ?\n"
    "\t\t\tOR partner_ref LIKE ?\n"
    "\t\t)";

static const char kPageColumns[] =
    "\n\t\tSELECT\n"
    "\t\t\tcase_id,\n"
    "\t\t\tcase_no,\n"
    "\t\t\tDATE_FORMAT(reported_at, '%Y-%m-%d %H:%i:%s') AS reported_at,\n"
    "\t\t\tstatus,\n"
    "\t\t\tcase_service_code,\n"
    "\t\t\tcustomer_name,\n"
    "\t\t\tcustomer_phone,\n"
    "\t\t\tvehicle_label,\n"
    "\t\t\tpartner_ref";
static const char kPageFrom[] = "\n\t\tFROM service_cases\n\t\tWHERE ";
static const char kPageTail[] =
    "\n\t\tORDER BY reported_at DESC, case_id DESC\n"
    "\t\tLIMIT ? OFFSET ?\n\t";
// The table name matters: a bare reported_at in ORDER BY would mean the select list's alias, the
// DATE_FORMAT string, and an index on the column could not give that order.
static const char kIndexedPageTail[] =
    "\n\t\tORDER BY service_cases.reported_at DESC, case_id DESC\n"
    "\t\tLIMIT ? OFFSET ?\n\t";

static const char kIdsFirstPageColumns[] =
    "\n\t\tSELECT\n"
    "\t\t\tc.case_id,\n"
    "\t\t\tc.case_no,\n"
    "\t\t\tDATE_FORMAT(c.reported_at, '%Y-%m-%d %H:%i:%s') AS reported_at,\n"
    "\t\t\tc.status,\n"
    "\t\t\tc.case_service_code,\n"
    "\t\t\tc.customer_name,\n"
    "\t\t\tc.customer_phone,\n"
    "\t\t\tc.vehicle_label,\n"
    "\t\t\tc.partner_ref";
static const char kIdsFirstPageFrom[] =
    "\n\t\tFROM (\n"
    "\t\t\tSELECT case_id FROM service_cases\n"
    "\t\t\tWHERE ";
// The inner query selects no alias, so its bare reported_at is the column. The outer ORDER BY is
// needed as well, since a join does not promise to keep the derived table's order.
static const char kIdsFirstPageTail[] =
    "\n\t\t\tORDER BY reported_at DESC, case_id DESC\n"
    "\t\t\tLIMIT ? OFFSET ?\n"
    "\t\t) AS page\n"
    "\t\tJOIN service_cases AS c ON c.case_id = page.case_id\n"
    "\t\tORDER BY c.reported_at DESC, c.case_id DESC\n\t";

static const char kSummaryHead[] =
    "SELECT COUNT(*), COUNT(CASE WHEN status = ? THEN 1 END), "
    "COUNT(CASE WHEN status = ? THEN 1 END) FROM service_cases WHERE ";

// The service's thresholds (src/reports/case_report_repository.cpp).
enum { kIdsFirstFromOffset = 100, kLongPattern = 1024 };

// Joins up to six pieces into a new string; NULL pieces end the list.
static char* Join(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f) {
  const char* parts[] = {a, b, c, d, e, f};
  size_t n = 1;
  for (int i = 0; i < 6 && parts[i] != NULL; ++i) n += strlen(parts[i]);
  char* out = malloc(n);
  if (out == NULL) return NULL;
  out[0] = '\0';
  for (int i = 0; i < 6 && parts[i] != NULL; ++i) strcat(out, parts[i]);
  return out;
}

// Takes ownership of `text` in every case: it is stored for FreeRequest, or freed at once when the
// arena is full. The NULL returned on failure is what AddText rejects, so callers need no check of
// their own.
static const char* Keep(Request* r, char* text) {
  if (text == NULL || r->arena_used == (int)(sizeof r->arena / sizeof r->arena[0])) {
    free(text);
    return NULL;
  }
  r->arena[r->arena_used++] = text;
  return text;
}

static bool Set(const char* s) { return s != NULL && s[0] != '\0'; }

// The service's IsCalendarDate: a real day from 1000-01-01 to 9998-12-31.
static bool IsCalendarDate(const char* s) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (strlen(s) != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i = 0; i < 10; ++i) {
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  }
  const int year = atoi(s), month = atoi(s + 5), day = atoi(s + 8);
  if (year < 1000 || year > 9998 || month < 1 || month > 12 || day < 1) return false;
  // 1900 is not a leap year, 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

static bool AddInt(Statement* s, long long v) {
  if (s->param_count == kMaxParams) return false;
  s->params[s->param_count++] = (Param){.is_int = true, .int_value = v};
  return true;
}

// Stores the pointer, not a copy: the text must outlive the request, either in the arena or as the
// caller's own filter string.
static bool AddText(Statement* s, const char* text) {
  if (text == NULL || s->param_count == kMaxParams) return false;
  s->params[s->param_count++] = (Param){.text = text, .text_length = strlen(text)};
  return true;
}

// The copied params share their text pointers with `from`; neither statement owns them.
static bool AddAll(Statement* to, const Statement* from) {
  for (int i = 0; i < from->param_count; ++i) {
    if (to->param_count == kMaxParams) return false;
    to->params[to->param_count++] = from->params[i];
  }
  return true;
}

// The condition in `where->sql` and its values, as BuildWhere makes them.
static bool BuildWhere(const Filter* f, const Plan* p, Request* r, Statement* where) {
  // Only fixed clause texts are appended here, under 300 characters with every filter set. Filter
  // values go through placeholders, so their length cannot overrun the buffer.
  char cond[1024] = "partner_company_id = ?";
  // The partner must stay the first value and the keyword pattern the second: BuildList looks for
  // the pattern at params[1].
  bool ok = AddInt(where, f->partner);
  if (Set(f->keyword)) {
    strcat(strcat(cond, " AND "), kKeywordGroup);
    const char* pattern = Keep(r, Join("%", f->keyword, "%", NULL, NULL, NULL));
    // One pattern in the arena serves the five LIKE placeholders.
    for (int i = 0; i < 5; ++i) ok = ok && AddText(where, pattern);
  }
  // The bare column can be matched by an index range, DATE(reported_at) cannot. A value that is no
  // real day, such as 2023-02-30, keeps the DATE form even when the plan is indexed.
  const bool from_range = p->indexed && Set(f->date_from) && IsCalendarDate(f->date_from);
  const bool to_range = p->indexed && Set(f->date_to) && IsCalendarDate(f->date_to);
  const struct {
    const char* value;
    const char* text;
  } clauses[] = {
      {f->status, " AND status = ?"},
      {f->service_code, " AND case_service_code = ?"},
      {f->date_from, from_range ? " AND reported_at >= ?" : " AND DATE(reported_at) >= ?"},
      {f->date_to, to_range ? " AND reported_at <= ?" : " AND DATE(reported_at) <= ?"},
  };
  for (int i = 0; i < 4; ++i) {
    if (!Set(clauses[i].value)) continue;
    strcat(cond, clauses[i].text);
    // The last day's bound is its last second, as the service binds it.
    const char* value = i == 3 && to_range
                            ? Keep(r, Join(clauses[i].value, " 23:59:59", NULL, NULL, NULL, NULL))
                            : clauses[i].value;
    // A NULL from Keep fails here, so running out of memory for the joined bound ends the build.
    ok = ok && AddText(where, value);
  }
  where->sql = Join(cond, NULL, NULL, NULL, NULL, NULL);
  return ok && where->sql != NULL;
}

static char* CountSql(const char* cond, const char* hint) {
  return Join("SELECT COUNT(*) FROM service_cases", hint, " WHERE ", cond, NULL, NULL);
}

static char* PageSql(const char* cond, const Plan* p, bool ids_first, const char* total_sql) {
  const bool picks_ids = p->indexed && ids_first;
  const char* tail = !p->indexed ? kPageTail : (picks_ids ? kIdsFirstPageTail : kIndexedPageTail);
  char* head = Join(picks_ids ? kIdsFirstPageColumns : kPageColumns, NULL, NULL, NULL, NULL, NULL);
  // The count becomes a subquery in the select list, so its placeholders come before those of the
  // page's own condition.
  if (head != NULL && Set(total_sql)) {
    char* with_total = Join(head, ",\n\t\t\t(", total_sql, ") AS total", NULL, NULL);
    free(head);
    head = with_total;
  }
  if (head == NULL) return NULL;
  char* sql = Join(head, picks_ids ? kIdsFirstPageFrom : kPageFrom, cond, tail, NULL, NULL);
  free(head);
  return sql;
}

// The indexed summary: one statement, the two statuses bound first. The
// literal one: the count, then the count of each status.
static bool BuildSummary(const Plan* p, const Statement* where, Request* r) {
  if (p->indexed) {
    // Counting the slot before filling it lets FreeRequest find its text if a later step fails.
    Statement* s = &r->statements[r->count++];
    s->sql = Join(kSummaryHead, where->sql, NULL, NULL, NULL, NULL);
    return AddText(s, "completed") && AddText(s, "canceled") && AddAll(s, where) && s->sql;
  }
  static const char* const kStatuses[] = {"completed", "canceled"};
  Statement* total = &r->statements[r->count++];
  total->sql = CountSql(where->sql, "");
  bool ok = total->sql != NULL && AddAll(total, where);
  for (int i = 0; i < 2; ++i) {
    Statement* s = &r->statements[r->count++];
    s->sql = Join(total->sql ? total->sql : "", " AND status = ?", NULL, NULL, NULL, NULL);
    // The status placeholder is appended after the condition, so its value goes last, the reverse
    // of the indexed form.
    ok = ok && s->sql != NULL && AddAll(s, where) && AddText(s, kStatuses[i]);
  }
  return ok;
}

// The count goes inside the page unless there is no hint, the count was
// last seen big, or a long pattern would travel twice.
static bool BuildList(const Filter* f, const Plan* p, const Statement* where, Request* r) {
  const char* hint = p->indexed ? p->hint : "";
  // Without a keyword, params[1] is the next filter value that is set, and its length is tested
  // instead. The two percent signs count: a keyword of 1022 bytes still passes, 1023 is long.
  const bool long_pattern =
      where->param_count > 1 && !where->params[1].is_int && where->params[1].text_length > kLongPattern;
  const bool in_page = Set(hint) && !p->count_apart && !long_pattern;
  char* count_sql = CountSql(where->sql, hint);
  Statement count = {.sql = count_sql};
  bool ok = count_sql != NULL && AddAll(&count, where);
  if (!in_page) {
    // The separate count runs before the page, and its text now belongs to this slot.
    r->statements[r->count++] = count;
    count.sql = NULL;  // owned by the request now
  }
  // With a limit of 20, page 6 has offset 100 and is the first to pick its ids first.
  const long long offset = (f->page - 1) * f->limit;
  Statement* page = &r->statements[r->count++];
  page->sql = PageSql(where->sql, p, p->ids_first && offset >= kIdsFirstFromOffset,
                      in_page ? count_sql : NULL);
  // With the count inside, the condition's values go in twice: for the subquery, then for the
  // page's WHERE. Limit and offset come last, as in each tail.
  ok = ok && page->sql != NULL && (!in_page || AddAll(page, where)) && AddAll(page, where) &&
       AddInt(page, f->limit) && AddInt(page, offset);
  // An empty page has no row to carry the total. On the first page that already means a total of
  // zero; further on it may just be past the end, so the count is kept to be run alone.
  if (in_page && !(offset == 0 && f->limit > 0)) {
    r->fallback_count = count;
    r->has_fallback = true;
  } else {
    // Frees the text when it was only copied into the page; after a separate count the pointer is
    // NULL and this does nothing.
    free(count.sql);
  }
  return ok;
}

bool BuildRequest(const Filter* f, const Plan* p, Request* out) {
  // Zeroed first, so that FreeRequest works on a request that is only partly built.
  memset(out, 0, sizeof *out);
  Statement where = {0};
  bool ok = BuildWhere(f, p, out, &where);
  if (ok) ok = f->summary ? BuildSummary(p, &where, out) : BuildList(f, p, &where, out);
  // The statements hold their own joined copies of the condition, so it can go on success and
  // failure alike.
  free(where.sql);
  if (!ok) {
    fprintf(stderr, "sql_ceiling: cannot word the statements of this filter\n");
    FreeRequest(out);
  }
  return ok;
}

void FreeRequest(Request* r) {
  for (int i = 0; i < r->count; ++i) free(r->statements[i].sql);
  free(r->fallback_count.sql);
  for (int i = 0; i < r->arena_used; ++i) free(r->arena[i]);
  // Clearing the counts and pointers makes a second call harmless.
  memset(r, 0, sizeof *r);
}

// Values are listed in binding order, quoted but not escaped: output for reading, not for running.
static void PrintStatement(const char* label, const Statement* s) {
  printf("-- %s\n%s\n-- values:", label, s->sql);
  for (int i = 0; i < s->param_count; ++i) {
    if (s->params[i].is_int) {
      printf(" %lld", s->params[i].int_value);
    } else {
      printf(" '%s'", s->params[i].text);
    }
  }
  printf("\n");
}

void PrintRequest(const Request* r) {
  char label[64];
  for (int i = 0; i < r->count; ++i) {
    snprintf(label, sizeof label, "statement %d of %d", i + 1, r->count);
    PrintStatement(label, &r->statements[i]);
  }
  if (r->has_fallback) PrintStatement("when the page comes back empty", &r->fallback_count);
}
