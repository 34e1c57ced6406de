// The one declaration of the server's tables for the gateway stand-in.
//
// To add a table: one entry below, in name order, with every column its
// server table has that the program or the stand-in's own functions read or
// write ("name type" pairs; types: text, uuid, int, numeric, bool,
// timestamptz, date, jsonb, text[], uuid[]). To add a column: append it to
// its table's entry. A column the server's table lacks has no place here:
// a program that writes it must fail against the stand-in as it would
// against the server. Unique keys, defaults, views' rows and triggers are
// set by the subsystem's `serve_…` function; the columns are only here.
#include "support/gateway_tables.hpp"

namespace tidepost::testsupport {

// The e-mail's own columns, which the inbox's feed views repeat.
#define TIDEPOST_MAIL_COLUMNS \
    "id text, organization_id text, team_id text, mailbox_id text, provider_message_id text, " \
    "thread_id text, mail_id text, content_hash text, sender_name text, sender_address text, " \
    "recipients jsonb, to_recipients jsonb, cc_recipients jsonb, bcc_recipients jsonb, reply_to jsonb, " \
    "rfc_message_id text, in_reply_to text, reference_ids_json jsonb, platform_notification bool, " \
    "subject text, body_preview text, received_at timestamptz, has_attachments bool, is_read bool, " \
    "processing_status text, ai_labels jsonb, importance text, ai_processed_at timestamptz, " \
    "importance_score numeric, ai_summary text, ai_reason text, ai_force_reason text, " \
    "action_type text, handling_state text, done_source text, snooze_until timestamptz, " \
    "state_changed_at timestamptz, state_actor_type text, state_reason text, " \
    "labels_edited_at timestamptz, mailbox_missing_at timestamptz, " \
    "mailbox_gone_at timestamptz, deleted_at timestamptz, deleted_by text, purged_at timestamptz, " \
    "created_at timestamptz, updated_at timestamptz"

// The inbox's two feed views: one row per e-mail, with the e-mail's columns
// and what the inbox reads of its alert, workflow run and conversation.
constexpr std::string_view kFeedColumns =
    TIDEPOST_MAIL_COLUMNS
    ", has_run bool, history_archived bool, rule_id text, "
    "owner_profile_id text, level text, effective_deadline_at timestamptz, resolved_at timestamptz, "
    "status_note text, mail_workflow_name text, mail_workflow_level text, "
    "mail_workflow_deadline_at timestamptz, email_id text, alert_no text, labels_text text, "
    "label_viewers_text text, effective_display_state text, conversation_id text, "
    "conversation_run_id text, conversation_hidden bool, conversation_subject text, "
    "conversation_latest_at timestamptz, conversation_sort_at timestamptz, is_merged_email bool, "
    "mail_workflow_is_merged bool, mail_workflow_run_id text, run_id text, thread_search_text text, "
    "mail_workflow_deadline_sort_key text, mail_workflow_assignee_profile_id text, "
    "mail_workflow_run_type text, mail_workflow_id text, mail_workflow_status text, alert_id text";

// The list is built on the first call, which C++ makes thread-safe for a local static, so it can
// also be used while other globals are still being initialised. The adjacent literals of an entry
// are joined with nothing between them, so each piece but the last must end in ", ": without it
// "vision_max_bytes int" and "vision_daily_limit int" would run together. The text added after
// TIDEPOST_MAIL_COLUMNS starts with ", " for the same reason, as the macro ends without one.
const std::vector<TableDecl>& server_tables() {
    // A column added to TIDEPOST_MAIL_COLUMNS appears in email_messages and both workflow feeds at
    // once, while inbox_feed has its own short list and needs its own edit. Columns that only
    // email_messages has, such as body_text, go after the macro. Types are not uniform, so check
    // the entry itself: id is int in email_ai_jobs and worker_jobs, uuid in user_scenes and text
    // in works; notifications has a uuid team_id beside a text organization_id; nudge_start_minute
    // is numeric in mail_alert_configurations but int in mail_workflow_settings.
    static const std::vector<TableDecl> tables = {
        {"ai_configurations",
         "organization_id text, vision_enabled bool, vision_max_pages int, vision_max_bytes int, "
         "vision_daily_limit int"},
        {"ai_guidance_suggestions", "id text, organization_id text, team_id text, status text"},
        {"ai_guidance_versions",
         "id text, organization_id text, team_id text, version_no int, status text, content jsonb, "
         "revision int, tested_at timestamptz, tested_revision int, test_summary jsonb, "
         "looser_seen_revision int, source_version_id text, notes text, created_by text, "
         "created_at timestamptz, updated_at timestamptz, published_by text, published_at timestamptz, "
         "retired_at timestamptz"},
        {"attachment_password_memory",
         "id text, organization_id text, team_id text, mailbox_id text, sender_domain text, "
         "filename_keyword text, hit_count int, last_used_at timestamptz, created_by text, "
         "created_at timestamptz, updated_at timestamptz"},
        {"audit_logs",
         "id text, organization_id text, team_id text, actor_profile_id text, action text, "
         "resource_type text, resource_id text, changes jsonb, created_at timestamptz"},
        {"email_ai_jobs",
         "id int, organization_id text, email_message_id text, status text, attempts int, "
         "available_at timestamptz, started_at timestamptz, completed_at timestamptz, last_error text, "
         "updated_at timestamptz"},
        {"email_attachments",
         "id text, organization_id text, team_id text, mailbox_id text, email_message_id text, "
         "filename text, content_type text, size_bytes int, content_disposition text, content_id text, "
         "content_hash text, storage_type text, extraction_status text, extraction_error text, "
         "analysis_status text, analysis_summary text, analysis_labels text[], analysis_risk_level text, "
         "analysis_entities jsonb, analysis_reason text, password_required bool, encrypted_password text, "
         "processing_attempts int, scan_suspected bool, processed_at timestamptz, parser_id text, "
         "parsed_by text, parser_status text, parser_error text, parsed_at timestamptz, "
         "password_memory_id text, extracted_text text, created_at timestamptz, updated_at timestamptz"},
        {"email_handling_events",
         "id text, organization_id text, team_id text, email_message_id text, event_kind text, "
         "stage_key text, action_key text, from_state text, to_state text, actor_type text, "
         "actor_profile_id text, actor_external text, reason text, metadata jsonb, created_at timestamptz"},
        {"email_label_rule_suggestion_evidence",
         "id uuid, suggestion_id text, email_message_id text, effect text, source_label_keys text[], target_label_keys text[], instruction text, "
         "created_at timestamptz"},
        {"email_label_rule_suggestions",
         "id uuid, organization_id text, team_id text, email_message_id text, label_id text, "
         "label_key text, source_label_keys text[], target_label_keys text[], current_description text, "
         "proposed_description text, current_examples text, proposed_examples text, reason text, "
         "status text, generation_status text, revision int, generated_at timestamptz, "
         "evidence_updated_at timestamptz, created_by text, reviewed_by text, created_at timestamptz, "
         "reviewed_at timestamptz"},
        {"email_labels",
         "id text, organization_id text, team_id text, key text, parent_key text, parent_id text, "
         "name text, description text, examples text, color text, enabled bool, allow_overlap bool, "
         "visibility text, visible_profile_ids text[], sort_order int, created_by text, updated_by text, "
         "created_at timestamptz, updated_at timestamptz"},
        {"email_messages",
         TIDEPOST_MAIL_COLUMNS
         ", state_changed_by text, ai_error text, ai_enforcement text, ai_enforce_deadline text, ai_work jsonb, "
         "ai_guidance_version_id text, ai_attachment_rescreens int, body_text text"},
        {"email_read_states",
         "organization_id text, email_message_id text, profile_id text, is_read bool, read_at timestamptz, "
         "updated_at timestamptz"},
        {"inbox_feed",
         "organization_id text, team_id text, email_id text, subject text, sender_address text, "
         "sender_name text, received_at timestamptz, search_text text"},
        {"inbox_mail_workflow_feed", kFeedColumns},
        {"inbox_mail_workflow_label_feed", kFeedColumns},
        {"mail_alert_configurations",
         "id text, organization_id text, team_id text, enabled bool, effective_from timestamptz, "
         "min_importance text, sla_hours jsonb, merge_across_mailboxes bool, default_owner_profile_id text, "
         "nudge_start_minute numeric, nudge_end_minute numeric, im_enabled bool, im_sender_name text, "
         "feishu_dm_enabled bool, dingtalk_dm_enabled bool, wecom_dm_enabled bool, "
         "email_fallback_enabled bool, task_enabled bool, task_goal_link_id text, task_goal_name text, "
         "task_creator_name text, update_window_days numeric, notify_owner_on_update bool, "
         "dm_min_level text, lead_overdue_notify bool, ai_auto_archive bool, "
         "recommended_dismissed_at timestamptz"},
        {"mail_alert_flow_webhook_targets",
         "id text, organization_id text, team_id text, rule_id text, channel_id text"},
        {"mail_alert_group_channels",
         "id text, organization_id text, team_id text, enabled bool, created_at timestamptz, "
         "provider text, name text, events jsonb, min_level text, "
         "cairn_group_id text, cairn_group_code text, encrypted_webhook_url text, webhook_hint text, "
         "encrypted_secret text, owner_rule_id text, owner_fallback text"},
        {"mail_alert_member_accounts",
         "id text, organization_id text, profile_id text, provider text, app_key text, matched_by text, "
         "matched_value text, source text, external_user_id text"},
        {"mail_alert_member_bindings",
         "id text, organization_id text, profile_id text, source text, display_name text, "
         "matched_email text, is_departed bool, cairn_user_id text, created_at timestamptz"},
        {"mail_alert_rules",
         "id text, organization_id text, team_id text, name text, created_at timestamptz, "
         "description text, enabled bool, priority int, conditions jsonb, assignee_profile_id text, assign_mode text, template_key text, sla_hours jsonb, task_mode text, "
         "task_goal_link_id text, task_goal_name text, group_channel_ids text[], notify_on_update bool, "
         "stages jsonb, force_workflow bool"},
        {"mail_alerts", "id text, organization_id text, email_message_id text"},
        {"mail_auto_no_action_rules",
         "id text, organization_id text, team_id text, name text, enabled bool, priority int, "
         "conditions jsonb, created_by text, created_at timestamptz, updated_at timestamptz"},
        {"mail_workflow_group_targets", "id text, team_id text, event text, enabled bool"},
        {"mail_workflow_runs",
         "id text, organization_id text, team_id text, email_id text, workflow_id text, status text, "
         "created_at timestamptz, updated_at timestamptz, assignee_profile_id text, run_type text, "
         "notified_at timestamptz, notify_channel text, completed_at timestamptz"},
        {"mail_workflow_settings",
         "id text, organization_id text, team_id text, alert_level_labels jsonb, time_zone text, "
         "nudge_start_minute int, nudge_end_minute int, updated_at timestamptz"},
        {"mail_workflow_suggestions",
         "id text, organization_id text, team_id text, label_key text, fingerprint text, suggestion jsonb, "
         "reply text, replies jsonb, created_by text, created_at timestamptz, updated_at timestamptz"},
        {"mail_workflow_webhook_targets",
         "workflow_id text, channel_id text, organization_id text, team_id text, created_by text, "
         "created_at timestamptz"},
        {"mail_workflows",
         "id text, organization_id text, team_id text, name text, enabled bool, created_at timestamptz, "
         "updated_at timestamptz, priority int, label_keys text[], only_action bool, min_importance text, "
         "urgent_fyi_action text, assignee_profile_id text, notify_via text, created_by text, "
         "updated_by text"},
        {"mailbox_connections",
         "id text, organization_id text, team_id text, provider text, email text, status text, "
         "settings jsonb, last_synced_at timestamptz, last_error text, created_by text, "
         "created_at timestamptz, updated_at timestamptz"},
        {"mailbox_signatures",
         "id text, organization_id text, team_id text, mailbox_email text, html text, images jsonb, "
         "updated_by text, created_at timestamptz, updated_at timestamptz, deleted_at timestamptz"},
        {"notifications",
         "id uuid, profile_id text, organization_id text, team_id uuid, kind text, title text, body text, "
         "link text, read_at timestamptz, created_at timestamptz"},
        {"organization_app_purchases",
         "id text, organization_id text, app_id text, enabled bool, purchased_by text"},
        {"organization_billing_profiles",
         "organization_id text, legal_name text, country_code text, tax_id_type text, tax_id_value text, "
         "address_line1 text, address_line2 text, city text, state text, postal_code text, billing_email text, "
         "contact_name text"},
        {"organization_im_apps",
         "id text, organization_id text, provider text, enabled bool, created_at timestamptz, app_key text, "
         "agent_id text, secret_hint text, last_tested_at timestamptz, last_test_error text"},
        {"organization_members",
         "organization_id text, profile_id text, role text, status text"},
        {"organization_user_scene_enables",
         "id uuid, organization_id uuid, scene_id uuid, enabled bool, enabled_at timestamptz, "
         "version_id uuid"},
        {"organizations",
         "id text, name text, timezone text, platform_cairn_enabled bool, platform_mail_enabled bool"},
        {"platform_smtp_configurations",
         "singleton_key text, from_email text"},
        {"profiles",
         "id text, email text, name text, display_name text, created_at timestamptz, "
         "identity_subject text"},
        {"sent_email_messages",
         "id text, organization_id text, team_id text, mailbox_id text, source_email_message_id text, "
         "sent_by text, reply_mode text, to_recipients jsonb, cc_recipients jsonb, bcc_recipients jsonb, "
         "subject text, body_text text, body_html text, attachments jsonb, rfc_message_id text, "
         "signature_text text, status text, sent_at timestamptz, error_message text, "
         "created_at timestamptz"},
        {"team_members",
         "id text, organization_id text, team_id text, profile_id text, role text, status text, "
         "created_at timestamptz"},
        {"team_user_scene_enables",
         "id uuid, team_id uuid, scene_id uuid, enabled bool, enabled_at timestamptz, version_id uuid, "
         "enabled_by uuid, organization_id uuid"},
        {"team_work_assign_rules",
         "id text, organization_id text, team_id text, name text, enabled bool, priority int, "
         "app_ids text[], label_keys text[], assignee_profile_id text, created_at timestamptz, "
         "updated_at timestamptz, created_by text, updated_by text"},
        {"team_work_notify_prefs",
         "organization_id text, profile_id text, in_app bool, notify_via text, remind_hour int, "
         "updated_at timestamptz"},
        {"team_work_rule_webhook_targets",
         "rule_id text, channel_id text, organization_id text, team_id text, created_at timestamptz"},
        {"teams",
         "id text, organization_id text, name text, team_type text, status text, created_by text, space_kind text"},
        {"user_scene_versions",
         "id uuid, scene_id uuid, version_no int, name text, description text, icon text, "
         "definition_json jsonb, published_at timestamptz"},
        {"user_scenes",
         "id uuid, organization_id uuid, team_id uuid, created_by uuid, name text, description text, "
         "icon text, status text, prompt text, definition_json jsonb, public_version_id uuid, "
         "created_at timestamptz, updated_at timestamptz"},
        {"work_emails",
         "id text, organization_id text, team_id text, email_id text, work_id text, created_at timestamptz"},
        {"work_events",
         "id text, organization_id text, team_id text, work_id text, kind text, actor_id text, "
         "created_at timestamptz, detail jsonb, actor_type text"},
        {"work_notify_prefs",
         "organization_id text, profile_id text, in_app bool, notify_via text, remind_hour int, "
         "updated_at timestamptz"},
        {"work_reminders",
         "id text, work_id text, organization_id text, team_id text, remind_at timestamptz, "
         "days_before int, dedupe_key text, recipient_profile_id text, nudge_no int, status text, "
         "attempts int, last_error text, created_at timestamptz, updated_at timestamptz"},
        {"worker_jobs",
         "id int, job_type text, dedupe_key text, organization_id text, team_id text, mailbox_id text, "
         "email_message_id text, related_id text, payload jsonb, status text, priority int, attempts int, "
         "max_attempts int, available_at timestamptz, locked_by text, locked_until timestamptz, "
         "started_at timestamptz, completed_at timestamptz, last_error text, result jsonb, "
         "created_at timestamptz, updated_at timestamptz"},
        {"works",
         "id text, organization_id text, team_id text, title text, status text, owner_profile_id text, "
         "created_at timestamptz, updated_at timestamptz, app_id text, matter_key text, next_step text, "
         "due_at timestamptz, fields jsonb, field_changes jsonb, suggest_close bool, "
         "suggest_close_reason text, email_count int, last_email_at timestamptz, "
         "user_touched_at timestamptz, closed_at timestamptz, closed_by text, close_note text, level text, "
         "enforcement text, search_text text"},
    };
    // Callers share this one list by reference; it stays valid until the program ends and cannot
    // be changed through the reference. Other code names these columns in plain strings that the
    // compiler does not check against the list: the unique keys on organization_id and scene_id,
    // the status and attempts defaults of email_ai_jobs, the profile_id row rules, and the label
    // rule's sort_order, enabled, name and key. Renaming or dropping a column here means searching
    // for its name there too.
    return tables;
}

}  // namespace tidepost::testsupport
