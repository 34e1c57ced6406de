// The migrations of the local database, in order. Their SQL is the
// file format: column order, defaults, CHECKs and indexes must never change;
// a schema change is a new migration at the end.
#include "core/db.hpp"

namespace tidepost::core::db {

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = {
        // The core tables.
        {1, R"sql(
CREATE TABLE profile (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    email TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE mailbox_connections (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL DEFAULT 'imap',
    email TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'connected' CHECK (status IN ('pending', 'syncing', 'connected', 'error', 'paused')),
    settings TEXT NOT NULL DEFAULT '{}',
    sync_cursor TEXT,
    last_synced_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE email_messages (
    id TEXT PRIMARY KEY,
    mailbox_id TEXT NOT NULL REFERENCES mailbox_connections(id) ON DELETE CASCADE,
    folder TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    uid INTEGER NOT NULL,
    rfc_message_id TEXT,
    in_reply_to TEXT,
    references_header TEXT,
    subject TEXT NOT NULL DEFAULT '',
    sender_name TEXT,
    sender_address TEXT NOT NULL DEFAULT '',
    to_recipients TEXT NOT NULL DEFAULT '[]',
    cc_recipients TEXT NOT NULL DEFAULT '[]',
    bcc_recipients TEXT NOT NULL DEFAULT '[]',
    reply_to TEXT NOT NULL DEFAULT '[]',
    received_at TEXT NOT NULL,
    body_preview TEXT,
    body_text TEXT,
    body_html TEXT,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    is_read INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER,
    raw BLOB,
    processing_status TEXT NOT NULL DEFAULT 'ignored',
    ai_labels TEXT NOT NULL DEFAULT '[]',
    importance TEXT,
    importance_score REAL,
    ai_summary TEXT,
    ai_reason TEXT,
    action_type TEXT,
    handling_state TEXT NOT NULL DEFAULT 'triaging' CHECK (handling_state IN ('triaging', 'no_action', 'open', 'done', 'snoozed')),
    done_source TEXT,
    snooze_until TEXT,
    state_changed_at TEXT,
    state_actor_type TEXT,
    state_reason TEXT,
    deleted_at TEXT,
    purged_at TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (mailbox_id, folder, uid_validity, uid)
);
CREATE INDEX email_messages_received ON email_messages (received_at DESC);
CREATE INDEX email_messages_state ON email_messages (handling_state, received_at DESC);
CREATE INDEX email_messages_mailbox ON email_messages (mailbox_id, received_at DESC);
CREATE INDEX email_messages_rfc_id ON email_messages (rfc_message_id);

CREATE TABLE email_attachments (
    id TEXT PRIMARY KEY,
    email_message_id TEXT NOT NULL REFERENCES email_messages(id) ON DELETE CASCADE,
    part_index INTEGER NOT NULL,
    filename TEXT NOT NULL,
    content_type TEXT NOT NULL,
    content_id TEXT,
    is_inline INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX email_attachments_email ON email_attachments (email_message_id);

CREATE TABLE email_handling_events (
    id TEXT PRIMARY KEY,
    email_message_id TEXT NOT NULL REFERENCES email_messages(id) ON DELETE CASCADE,
    event_kind TEXT NOT NULL CHECK (event_kind IN ('state', 'action')),
    action_key TEXT,
    from_state TEXT,
    to_state TEXT,
    actor_type TEXT NOT NULL,
    reason TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE INDEX email_handling_events_email ON email_handling_events (email_message_id, created_at);

CREATE TABLE sent_email_messages (
    id TEXT PRIMARY KEY,
    mailbox_id TEXT NOT NULL REFERENCES mailbox_connections(id) ON DELETE CASCADE,
    source_email_message_id TEXT REFERENCES email_messages(id) ON DELETE SET NULL,
    reply_mode TEXT NOT NULL CHECK (reply_mode IN ('reply', 'reply_all', 'forward')),
    to_recipients TEXT NOT NULL DEFAULT '[]',
    cc_recipients TEXT NOT NULL DEFAULT '[]',
    bcc_recipients TEXT NOT NULL DEFAULT '[]',
    subject TEXT NOT NULL,
    body_text TEXT NOT NULL,
    body_html TEXT,
    attachments TEXT NOT NULL DEFAULT '[]',
    signature_text TEXT,
    status TEXT NOT NULL CHECK (status IN ('sending', 'sent', 'failed')),
    error_message TEXT,
    message_id TEXT,
    sent_at TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX sent_email_messages_source ON sent_email_messages (source_email_message_id, created_at);

CREATE TABLE mail_signatures (
    email TEXT PRIMARY KEY,
    html TEXT NOT NULL,
    images TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL
);
)sql"},

        // Label catalogue and auto no-action rules of the personal space.
        {2, R"sql(
CREATE TABLE email_labels (
    key TEXT PRIMARY KEY,
    parent_key TEXT REFERENCES email_labels(key),
    name TEXT NOT NULL COLLATE NOCASE UNIQUE,
    description TEXT NOT NULL DEFAULT '',
    examples TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT 'violet',
    enabled INTEGER NOT NULL DEFAULT 1,
    allow_overlap INTEGER NOT NULL DEFAULT 1,
    visibility TEXT NOT NULL DEFAULT 'everyone' CHECK (visibility IN ('everyone', 'members')),
    visible_profile_ids TEXT NOT NULL DEFAULT '[]',
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

ALTER TABLE email_messages ADD COLUMN labels_edited_at TEXT;

CREATE TABLE mail_auto_no_action_rules (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 100,
    conditions TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql"},

        {3, R"sql(
ALTER TABLE mailbox_connections ADD COLUMN server_linked INTEGER NOT NULL DEFAULT 0;
)sql"},

        {4, R"sql(
ALTER TABLE email_messages ADD COLUMN registered INTEGER NOT NULL DEFAULT 0;
CREATE INDEX email_messages_unregistered ON email_messages (mailbox_id) WHERE registered = 0;
)sql"},

        // Every registered message is registered again so the server learns its mail id.
        {5, R"sql(
ALTER TABLE email_messages ADD COLUMN mail_id TEXT;
CREATE INDEX email_messages_mail_id ON email_messages (mailbox_id, mail_id);
UPDATE email_messages SET registered = 0 WHERE registered = 1;
)sql"},

        // Messages registered while the server had no mail id column go once more.
        {6, R"sql(
UPDATE email_messages SET registered = 0 WHERE registered = 1 AND mail_id IS NOT NULL;
)sql"},

        {7, R"sql(
ALTER TABLE email_attachments ADD COLUMN server_id TEXT;
ALTER TABLE email_attachments ADD COLUMN content_hash TEXT;
ALTER TABLE email_attachments ADD COLUMN extracted_text TEXT;
ALTER TABLE email_attachments ADD COLUMN processed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE email_attachments ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE email_attachments ADD COLUMN retry_at TEXT;
CREATE INDEX email_attachments_server ON email_attachments (server_id);
)sql"},

        {8, R"sql(
ALTER TABLE mailbox_connections ADD COLUMN team_id TEXT;
)sql"},

        // Mail id version 2: cleared here, recomputed by the runner in the same
        // transaction; messages not purged are registered again with it.
        {9, R"sql(
UPDATE email_messages SET mail_id = NULL;
UPDATE email_messages SET registered = 0 WHERE registered = 1 AND purged_at IS NULL;
)sql"},

        // One address may be a mailbox in several spaces. The column's UNIQUE can
        // only go by rebuilding the table; the messages and sent records that
        // reference it by name resolve to the new table after the rename.
        {10, R"sql(
CREATE TABLE mailbox_connections_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL DEFAULT 'imap',
    email TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'connected' CHECK (status IN ('pending', 'syncing', 'connected', 'error', 'paused')),
    settings TEXT NOT NULL DEFAULT '{}',
    sync_cursor TEXT,
    last_synced_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    server_linked INTEGER NOT NULL DEFAULT 0,
    team_id TEXT
);
INSERT INTO mailbox_connections_new (id, provider, email, status, settings, sync_cursor, last_synced_at, last_error,
                                     created_at, updated_at, server_linked, team_id)
SELECT id, provider, email, status, settings, sync_cursor, last_synced_at, last_error,
       created_at, updated_at, server_linked, team_id
FROM mailbox_connections;
DROP TABLE mailbox_connections;
ALTER TABLE mailbox_connections_new RENAME TO mailbox_connections;
CREATE UNIQUE INDEX mailbox_connections_space_email ON mailbox_connections (ifnull(team_id, ''), email);
)sql"},

        {11, R"sql(
CREATE TABLE zul_reclassify_jobs (
    team_id TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL,
    label_keys TEXT NOT NULL DEFAULT '[]',
    subjects TEXT NOT NULL DEFAULT '[]',
    include_untagged INTEGER NOT NULL DEFAULT 1,
    cursor TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql"},

        // First form of the page cache, keyed by path alone.
        {12, R"sql(
CREATE TABLE IF NOT EXISTS page_cache (
    path TEXT PRIMARY KEY,
    grp TEXT NOT NULL,
    status INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    body TEXT NOT NULL,
    at INTEGER NOT NULL,
    used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_page_cache_used ON page_cache (used_at);
)sql"},

        {13, R"sql(
CREATE TABLE mail_tidy_jobs (
    id TEXT PRIMARY KEY,
    team_id TEXT NOT NULL,
    organization_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    steps TEXT NOT NULL,
    scope TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'running',
    phase TEXT NOT NULL DEFAULT 'relabel',
    cursor_id TEXT,
    total INTEGER NOT NULL DEFAULT 0,
    processed INTEGER NOT NULL DEFAULT 0,
    counters TEXT NOT NULL DEFAULT '{}',
    failed_ids TEXT NOT NULL DEFAULT '[]',
    note TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    finished_at TEXT
);
CREATE UNIQUE INDEX mail_tidy_jobs_active ON mail_tidy_jobs (team_id) WHERE state IN ('running', 'paused');
CREATE INDEX mail_tidy_jobs_team ON mail_tidy_jobs (team_id, created_at);
)sql"},

        {14, R"sql(
CREATE TABLE mail_tidy_group_items (
    job_id TEXT NOT NULL REFERENCES mail_tidy_jobs(id) ON DELETE CASCADE,
    email_id TEXT NOT NULL,
    queue_job_id INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (job_id, email_id)
);
CREATE INDEX mail_tidy_group_items_status ON mail_tidy_group_items (job_id, status);
)sql"},

        // The page cache kept apart per account and space: rows of the first
        // form have no owner and are dropped (their index goes with them).
        {15, R"sql(
DROP TABLE IF EXISTS page_cache;
CREATE TABLE page_cache (
    owner TEXT NOT NULL,
    path TEXT NOT NULL,
    grp TEXT NOT NULL,
    status INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    body TEXT NOT NULL,
    at INTEGER NOT NULL,
    used_at INTEGER NOT NULL,
    PRIMARY KEY (owner, path)
);
CREATE INDEX IF NOT EXISTS idx_page_cache_used ON page_cache (used_at);
)sql"},

        // INBOX messages the server would not hand over: failed rounds per
        // message, and when the sync gave up on one and went past it.
        {16, R"sql(
CREATE TABLE mail_fetch_failures (
    mailbox_id TEXT NOT NULL REFERENCES mailbox_connections(id) ON DELETE CASCADE,
    uid_validity INTEGER NOT NULL,
    uid INTEGER NOT NULL,
    failures INTEGER NOT NULL,
    last_error TEXT NOT NULL,
    skipped_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (mailbox_id, uid_validity, uid)
);
)sql"},

        // A guidance publication on its way, one per account and space: the
        // draft's content before it and the content the next draft gets, so
        // that neither is lost when the sequence stops half way.
        {17, R"sql(
CREATE TABLE guidance_publish_pending (
    profile_id TEXT NOT NULL,
    organization_id TEXT NOT NULL,
    team_id TEXT NOT NULL,
    draft_id TEXT NOT NULL,
    kept TEXT NOT NULL,
    published TEXT NOT NULL,
    after TEXT NOT NULL,
    revision INTEGER,
    created_at TEXT NOT NULL,
    PRIMARY KEY (profile_id, organization_id, team_id)
);
)sql"},

        // What a tidy-up job did to each e-mail, one row per job, e-mail and
        // step: written as intended before an outside effect and with its
        // outcome after it, so a job that was cut off resumes without doing
        // anything twice. The fetched mail of a job and a retry's work list
        // live here too (insertion order is the rowid's).
        {18, R"sql(
CREATE TABLE mail_tidy_ledger (
    job_id TEXT NOT NULL REFERENCES mail_tidy_jobs(id) ON DELETE CASCADE,
    step TEXT NOT NULL,
    email_id TEXT NOT NULL,
    outcome TEXT NOT NULL,
    detail TEXT,
    PRIMARY KEY (job_id, step, email_id)
);
CREATE INDEX mail_tidy_ledger_outcome ON mail_tidy_ledger (job_id, step, outcome);
CREATE INDEX mail_tidy_ledger_email ON mail_tidy_ledger (email_id);
)sql"},

        // A re-plan of reminders after a change of the reminder hour, one per
        // account and space, kept until the re-plan has gone through every
        // open work: one stopped by a space switch or the program's end is
        // taken up again once that space is active. `mark_id` is new with
        // every save, so a run only ever clears the mark it started with.
        {19, R"sql(
CREATE TABLE work_replan_pending (
    profile_id TEXT NOT NULL,
    organization_id TEXT NOT NULL,
    team_id TEXT NOT NULL,
    mark_id TEXT NOT NULL,
    remind_hour INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (profile_id, organization_id, team_id)
);
)sql"},
    };
    return list;
}

}  // namespace tidepost::core::db
