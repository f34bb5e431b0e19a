-- The one table that tarvelin reports on. Another system records the cases;
-- tarvelin only reads them. The demo and the tests create it from this file.

CREATE TABLE IF NOT EXISTS service_cases (
  case_id            BIGINT       NOT NULL AUTO_INCREMENT,
  case_no            VARCHAR(32)  NOT NULL DEFAULT '',
  reported_at        DATETIME     NOT NULL,
  status             VARCHAR(32)  NOT NULL DEFAULT '',
  case_service_code  VARCHAR(32)  NOT NULL DEFAULT '',
  customer_name      VARCHAR(255) NOT NULL DEFAULT '',
  -- Nullable, unlike the other texts: older imports left it NULL.
  customer_phone     VARCHAR(32)  NULL DEFAULT NULL,
  vehicle_label      VARCHAR(64)  NOT NULL DEFAULT '',
  partner_ref        VARCHAR(64)  NOT NULL DEFAULT '',
  partner_company_id BIGINT       NOT NULL,
  PRIMARY KEY (case_id),
  -- The list: one partner, date bounds, newest first with case_id as tie-break.
  KEY idx_service_cases_partner_reported (partner_company_id, reported_at, case_id),
  -- The summary counts by status, and the status filter.
  KEY idx_service_cases_partner_status (partner_company_id, status),
  -- The service-code filter.
  KEY idx_service_cases_partner_service (partner_company_id, case_service_code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
